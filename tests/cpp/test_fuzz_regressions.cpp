// The fuzz targets' checks over their seed corpus and over every input that
// ever failed one of them (tests/fuzz/regressions/<target>/), so that a fault
// once found stays mended without a fuzzer run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "../fuzz/fuzz_checks.h"

namespace {

struct Target {
    const char* name;
    std::function<std::string(std::string_view)> check;
    friend void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
};

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, PassTheirTargetsChecks) {
    const std::filesystem::path root(KELVOR_FUZZ_DIR);
    int inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const auto dir = root / kind / GetParam().name;
        if (!std::filesystem::is_directory(dir)) {
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string input((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            EXPECT_EQ(GetParam().check(input), "") << entry.path();
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0) << "no seed inputs for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FuzzInputs,
    ::testing::Values(Target{"netlist", kelvor::fuzz::check_netlist_round_trip},
                      Target{"values", kelvor::fuzz::check_value_reader},
                      Target{"options", kelvor::fuzz::check_options_reader}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
