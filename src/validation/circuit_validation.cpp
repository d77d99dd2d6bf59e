#include "kelvor/circuit_validation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "../circuit/parameter_limits.h"
#include "../common/fixed_format.h"
#include "kelvor/circuit.h"
#include "kelvor/component_registry.h"

namespace kelvor {

namespace {

// Below this a component's resistance, or a path's total, counts as a short.
constexpr double kLowResistance = 1e-6;

double component_resistance(const Component& c) {
    switch (c.type) {
        case ComponentType::Resistor:
            if (const auto* p = std::get_if<ResistorParams>(&c.params)) {
                return p->resistance;
            }
            break;
        case ComponentType::Switch:
            if (const auto* p = std::get_if<SwitchParams>(&c.params)) {
                return p->initial_state ? p->ron : p->roff;
            }
            break;
        case ComponentType::MOSFET:
            if (const auto* p = std::get_if<MOSFETParams>(&c.params)) {
                return p->rds_on > 0 ? p->rds_on : 1e6;
            }
            break;
        case ComponentType::IGBT:
            if (const auto* p = std::get_if<IGBTParams>(&c.params)) {
                return p->rce_on;
            }
            break;
        default:
            break;
    }
    // Other kinds, and a record that does not match the kind, are never low.
    return -1.0;
}

// Union by rank with path compression over dense node ids.
class DisjointSets {
public:
    explicit DisjointSets(size_t n) : parent_(n), rank_(n, 0) {
        for (size_t i = 0; i < n; ++i) {
            parent_[i] = static_cast<int>(i);
        }
    }

    int find(int x) {
        int root = x;
        while (parent_[static_cast<size_t>(root)] != root) {
            root = parent_[static_cast<size_t>(root)];
        }
        while (parent_[static_cast<size_t>(x)] != root) {
            const int next = parent_[static_cast<size_t>(x)];
            parent_[static_cast<size_t>(x)] = root;
            x = next;
        }
        return root;
    }

    // Returns {new root, absorbed root}; equal when a and b were already joined.
    std::pair<int, int> unite(int a, int b) {
        int ra = find(a);
        int rb = find(b);
        if (ra == rb) {
            return {ra, ra};
        }
        if (rank_[static_cast<size_t>(ra)] < rank_[static_cast<size_t>(rb)]) {
            std::swap(ra, rb);
        }
        parent_[static_cast<size_t>(rb)] = ra;
        if (rank_[static_cast<size_t>(ra)] == rank_[static_cast<size_t>(rb)]) {
            ++rank_[static_cast<size_t>(ra)];
        }
        return {ra, rb};
    }

private:
    std::vector<int> parent_;
    std::vector<int> rank_;
};

void append(ValidationResult& result, DiagnosticSeverity severity, DiagnosticCode code,
            std::string message, const std::string& component_name,
            std::vector<std::string> related) {
    Diagnostic d;
    d.severity = severity;
    d.code = code;
    d.message = std::move(message);
    d.component_name = component_name;
    d.related_components = std::move(related);
    result.diagnostics.push_back(std::move(d));
    if (severity == DiagnosticSeverity::Error) {
        result.is_valid = false;
    }
}

// The parameter checks of one component, chosen by the record it holds. All
// comparisons are false for NaN, so NaN passes every check but the value of a
// resistor, capacitor or inductor; the builders' limits, checked last, report
// the rest of what the builders refuse.
class ParameterChecks {
public:
    ParameterChecks(ValidationResult& result, const ComponentRegistry& registry,
                    const Component& component)
        : result_(result), registry_(registry), component_(component) {}

    // The value of a resistor, capacitor or inductor is judged by the
    // catalogue range, which an infinite capacitance or inductance exceeds,
    // and by positive(), not again by the limits.
    // An infinite resistance is an open circuit, as the builders take it,
    // beyond the catalogue's range but no fault.
    void operator()(const ResistorParams& p) const {
        if (!(std::isinf(p.resistance) && p.resistance > 0)) {
            range("resistance", p.resistance);
        }
        positive("Resistance", p.resistance);
    }
    void operator()(const CapacitorParams& p) const {
        range("capacitance", p.capacitance);
        positive("Capacitance", p.capacitance);
        limits("capacitance");
    }
    void operator()(const InductorParams& p) const {
        range("inductance", p.inductance);
        positive("Inductance", p.inductance);
        limits("inductance");
    }
    void operator()(const VoltageSourceParams&) const { limits(); }
    void operator()(const CurrentSourceParams&) const { limits(); }
    void operator()(const DiodeParams& p) const {
        if (0 >= p.is) {
            error("Saturation current (Is) must be positive");
        }
        if (0 >= p.n) {
            error("Ideality factor (n) must be positive");
        }
        limits(0 >= p.n ? "n" : "");
    }
    void operator()(const SwitchParams& p) const {
        if (0 >= p.ron) {
            error("On-resistance (Ron) must be positive");
        }
        if (0 >= p.roff) {
            error("Off-resistance (Roff) must be positive");
        }
        if (p.ron >= p.roff) {
            warning("On-resistance should be less than off-resistance");
        }
        limits();
    }
    void operator()(const MOSFETParams& p) const {
        if (p.type == MOSFETType::NMOS && p.vth < 0) {
            warning("NMOS threshold voltage is typically positive");
        }
        if (0 >= p.kp) {
            error("Transconductance (Kp) must be positive");
        }
        if (0 >= p.w || 0 >= p.l) {
            error("Channel width and length must be positive");
        }
        limits();
    }
    void operator()(const IGBTParams& p) const {
        if (0 >= p.vth) {
            error("Gate threshold voltage must be positive");
        }
        if (p.vce_sat < 0) {
            error("Saturation voltage cannot be negative");
        }
        limits();
    }
    void operator()(const TransformerParams& p) const {
        if (0 >= p.turns_ratio) {
            error("Turns ratio must be positive");
        }
        if (p.lm < 0 || p.ll1 < 0 || p.ll2 < 0) {
            error("Inductances cannot be negative");
        }
        limits();
    }

private:
    // The value of a resistor, capacitor or inductor. NaN passes the range
    // check and `0 >=`, so it is named here (a component appended directly).
    void positive(const char* quantity, double value) const {
        if (0 >= value) {
            error(std::string(quantity) + " must be positive");
        } else if (std::isnan(value)) {
            error(std::string(quantity) + " must be positive, not " +
                  detail::format_argument(value));
        }
    }
    // What the builders refuse, named by the field ("vth must be finite, not
    // nan"), for a component appended directly. `judged` is a field that a
    // check above has already reported.
    void limits(std::string_view judged = {}) const {
        detail::for_each_refusal(component_.params,
                                 [&](const std::string& field, const std::string& text) {
                                     if (field != judged) {
                                         error(field + " " + text);
                                     }
                                     return true;
                                 });
    }
    void range(const char* name, double value) const {
        std::string message;
        if (!registry_.validate_parameter(component_.type, name, value, &message)) {
            error(message);
        }
    }
    void error(const std::string& message) const {
        result_.add_error(DiagnosticCode::E_INVALID_PARAMETER, message, component_.name, "");
    }
    void warning(const std::string& message) const {
        result_.add_warning(DiagnosticCode::E_INVALID_PARAMETER, message, component_.name, "");
    }

    ValidationResult& result_;
    const ComponentRegistry& registry_;
    const Component& component_;
};

// A component's first two nodes as node ids in which the three ground
// spellings are one node, as the simulator joins them.
struct TwoNodes {
    const Component* component;
    int n0;
    int n1;
};

// Every pair of sources across the same two nodes, either way round. Sorting
// by the unordered node pair puts such sources side by side, so the work is
// that of the pairs reported; they come out in the order of a double loop i < j.
void check_parallel_sources(const std::vector<TwoNodes>& sources, ValidationResult& result) {
    std::vector<std::pair<uint64_t, size_t>> keyed;
    keyed.reserve(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        const auto a = static_cast<uint32_t>(std::min(sources[i].n0, sources[i].n1));
        const auto b = static_cast<uint32_t>(std::max(sources[i].n0, sources[i].n1));
        keyed.emplace_back((static_cast<uint64_t>(a) << 32) | b, i);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<size_t> place(sources.size());
    for (size_t k = 0; k < keyed.size(); ++k) {
        place[keyed[k].second] = k;
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        const uint64_t key = keyed[place[i]].first;
        for (size_t k = place[i] + 1; k < keyed.size() && keyed[k].first == key; ++k) {
            const std::string& first = sources[i].component->name;
            const std::string& second = sources[keyed[k].second].component->name;
            append(result, DiagnosticSeverity::Error, DiagnosticCode::E_VOLTAGE_SOURCE_LOOP,
                   "Voltage sources " + first + " and " + second +
                       " form a loop (parallel connection)",
                   "", {first, second});
        }
    }
}

// Sources join their two nodes into one set; an inductor whose nodes are
// already in one set closes a loop of sources and inductors. Each set keeps
// the sources whose first node lies in it, merged small into large and put
// back in list order only when a loop is reported.
void check_inductor_loops(const std::vector<TwoNodes>& sources,
                          const std::vector<TwoNodes>& inductors, size_t node_count,
                          ValidationResult& result) {
    DisjointSets sets(node_count);
    for (const TwoNodes& s : sources) {
        sets.unite(s.n0, s.n1);
    }
    std::vector<std::vector<size_t>> members(node_count);  // by root
    std::vector<char> unsorted(node_count, 0);
    for (size_t i = 0; i < sources.size(); ++i) {
        members[static_cast<size_t>(sets.find(sources[i].n0))].push_back(i);
    }

    for (const TwoNodes& l : inductors) {
        const int root = sets.find(l.n0);
        if (sets.find(l.n1) == root) {
            auto& list = members[static_cast<size_t>(root)];
            if (unsorted[static_cast<size_t>(root)]) {
                std::sort(list.begin(), list.end());
                unsorted[static_cast<size_t>(root)] = 0;
            }
            std::vector<std::string> related;
            related.reserve(list.size() + 1);
            for (size_t i : list) {
                related.push_back(sources[i].component->name);
            }
            const std::string& name = l.component->name;
            related.push_back(name);
            append(result, DiagnosticSeverity::Error, DiagnosticCode::E_INDUCTOR_LOOP,
                   "Inductor " + name +
                       " forms a loop with voltage sources/inductors (no series resistance)",
                   name, std::move(related));
        }
        const auto [kept, absorbed] = sets.unite(l.n0, l.n1);
        if (kept == absorbed) {
            continue;
        }
        auto& into = members[static_cast<size_t>(kept)];
        auto& from = members[static_cast<size_t>(absorbed)];
        if (from.empty()) {
            continue;
        }
        if (into.size() < from.size()) {
            std::swap(into, from);
        }
        into.insert(into.end(), from.begin(), from.end());
        std::vector<size_t>().swap(from);
        unsorted[static_cast<size_t>(kept)] = 1;
    }
}

struct Edge {
    int a;
    int b;
    double r;
};

// The least resistance from each source's first node to its second through
// resistors. Only paths below the threshold are reported, and every
// resistance is positive, so edges at or above it and partial paths that
// reach it are dropped without changing any reported distance. Sources
// that share a first node share one search, and a search stops once all of
// its targets are settled.
void check_low_resistance_paths(const std::vector<Edge>& edges,
                                const std::vector<TwoNodes>& sources, size_t node_count,
                                ValidationResult& result) {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    std::vector<double> distance_of(sources.size(), kNone);

    DisjointSets connected(node_count);
    for (const Edge& e : edges) {
        connected.unite(e.a, e.b);
    }
    // A target not connected to its start through such edges needs no search.
    std::unordered_map<int, std::vector<size_t>> by_start;
    std::vector<int> start_order;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].n0 == sources[i].n1) {
            distance_of[i] = 0.0;
        } else if (connected.find(sources[i].n0) == connected.find(sources[i].n1)) {
            auto& group = by_start[sources[i].n0];
            if (group.empty()) {
                start_order.push_back(sources[i].n0);
            }
            group.push_back(i);
        }
    }

    if (!start_order.empty()) {
        // Adjacency in compressed form.
        std::vector<size_t> offset(node_count + 1, 0);
        for (const Edge& e : edges) {
            ++offset[static_cast<size_t>(e.a) + 1];
            ++offset[static_cast<size_t>(e.b) + 1];
        }
        for (size_t v = 0; v < node_count; ++v) {
            offset[v + 1] += offset[v];
        }
        std::vector<std::pair<int, double>> adjacent(2 * edges.size());
        std::vector<size_t> fill(offset.begin(), offset.end() - 1);
        for (const Edge& e : edges) {
            adjacent[fill[static_cast<size_t>(e.a)]++] = {e.b, e.r};
            adjacent[fill[static_cast<size_t>(e.b)]++] = {e.a, e.r};
        }

        std::vector<double> dist(node_count, kNone);
        std::vector<char> settled(node_count, 0);
        std::vector<char> wanted(node_count, 0);
        std::vector<int> touched;
        using Entry = std::pair<double, int>;
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
        for (int s : start_order) {
            const auto& group = by_start[s];
            size_t open_targets = 0;
            for (size_t i : group) {
                char& w = wanted[static_cast<size_t>(sources[i].n1)];
                if (!w) {
                    w = 1;
                    ++open_targets;
                }
            }
            dist[static_cast<size_t>(s)] = 0.0;
            touched.push_back(s);
            queue.push({0.0, s});
            while (!queue.empty() && open_targets > 0) {
                const auto [d, v] = queue.top();
                queue.pop();
                const auto vi = static_cast<size_t>(v);
                if (settled[vi] || d > dist[vi]) {
                    continue;
                }
                settled[vi] = 1;
                if (wanted[vi]) {
                    --open_targets;
                }
                for (size_t k = offset[vi]; k < offset[vi + 1]; ++k) {
                    const auto [w, r] = adjacent[k];
                    const auto wi = static_cast<size_t>(w);
                    const double next = d + r;
                    if (next < kLowResistance && next < dist[wi]) {
                        if (dist[wi] == kNone) {
                            touched.push_back(w);
                        }
                        dist[wi] = next;
                        queue.push({next, w});
                    }
                }
            }
            for (size_t i : group) {
                // A target left open lies at the threshold or beyond.
                const auto t = static_cast<size_t>(sources[i].n1);
                if (settled[t]) {
                    distance_of[i] = dist[t];
                }
                wanted[t] = 0;
            }
            for (int v : touched) {
                dist[static_cast<size_t>(v)] = kNone;
                settled[static_cast<size_t>(v)] = 0;
            }
            touched.clear();
            queue = {};
        }
    }

    for (size_t i = 0; i < sources.size(); ++i) {
        if (distance_of[i] < kLowResistance) {
            const std::string& name = sources[i].component->name;
            append(result, DiagnosticSeverity::Warning, DiagnosticCode::W_SHORT_CIRCUIT,
                   "Very low resistance path (" + detail::format_fixed(distance_of[i]) +
                       " ohm) across voltage source " + name,
                   name, {});
        }
    }
}

}  // namespace

ValidationResult validate_circuit(const Circuit& circuit) {
    ValidationResult result;
    const auto& components = circuit.components();

    if (components.empty()) {
        result.add_error(DiagnosticCode::E_NO_COMPONENTS, "Circuit has no components", "", "");
        return result;
    }

    const ComponentRegistry& registry = ComponentRegistry::instance();
    std::unordered_set<std::string_view> names;
    names.reserve(components.size());
    bool has_ground = false;
    bool has_source = false;
    bool has_initial_condition = false;
    // Node names by dense id, in order of first appearance, with their
    // connection counts; the views point into the circuit, which outlives the call.
    std::unordered_map<std::string_view, int> node_id;
    node_id.reserve(components.size());
    std::vector<std::string_view> node_name;
    std::vector<int> connections;
    std::vector<char> grounded;  // by node id: one of the ground spellings
    // The ids of each component's first two nodes; -1 when it has fewer.
    std::vector<std::pair<int, int>> first_two(components.size(), {-1, -1});

    for (size_t index = 0; index < components.size(); ++index) {
        const Component& c = components[index];
        if (!names.insert(c.name).second) {
            result.add_error(DiagnosticCode::E_DUPLICATE_NAME, "Duplicate component name: " + c.name,
                             c.name, "");
        }

        for (size_t t = 0; t < c.nodes.size(); ++t) {
            const std::string& node = c.nodes[t];
            auto [it, inserted] = node_id.emplace(node, static_cast<int>(node_name.size()));
            if (inserted) {
                node_name.emplace_back(node);
                connections.push_back(0);
                grounded.push_back(Circuit::is_ground(node));
            }
            ++connections[static_cast<size_t>(it->second)];
            has_ground = has_ground || grounded[static_cast<size_t>(it->second)];
            if (c.nodes.size() >= 2 && t == 0) {
                first_two[index].first = it->second;
            } else if (c.nodes.size() >= 2 && t == 1) {
                first_two[index].second = it->second;
            }
        }

        has_source = has_source || c.type == ComponentType::VoltageSource ||
                     c.type == ComponentType::CurrentSource;
        if (const auto* p = std::get_if<CapacitorParams>(&c.params)) {
            has_initial_condition = has_initial_condition ||
                                    (c.type == ComponentType::Capacitor && p->ic != 0.0);
        } else if (const auto* p = std::get_if<InductorParams>(&c.params)) {
            has_initial_condition = has_initial_condition ||
                                    (c.type == ComponentType::Inductor && p->ic != 0.0);
        }

        if (c.type == ComponentType::Switch) {
            result.add_info(DiagnosticCode::I_IDEAL_SWITCH, "Using ideal switch model for " + c.name,
                            c.name, "");
        }

        if (registry.get(c.type) != nullptr) {
            std::visit(ParameterChecks(result, registry, c), c.params);
        }
    }

    if (!has_ground) {
        result.add_error(DiagnosticCode::E_NO_GROUND, "Circuit has no ground node (0 or GND)", "",
                         "");
    }
    // Without sources, only initial conditions move the circuit, and only a
    // run with use_ic applies them.
    if (!has_source && has_initial_condition) {
        result.add_warning(DiagnosticCode::W_MISSING_IC,
                           "Circuit has no sources: it runs only with use_ic", "", "");
    }

    for (size_t id = 0; id < node_name.size(); ++id) {
        if (connections[id] == 1 && !grounded[id]) {
            const std::string name(node_name[id]);
            result.add_warning(DiagnosticCode::W_FLOATING_NODE,
                               "Node '" + name + "' has only one connection (floating)", "", name);
        }
    }

    // The topology checks join the ground spellings into one node, use the
    // first two nodes and pass over components with fewer.
    const size_t node_count = node_name.size();
    std::vector<int> topology(node_count);
    int ground = -1;
    for (size_t id = 0; id < node_count; ++id) {
        topology[id] = static_cast<int>(id);
        if (grounded[id]) {
            if (ground < 0) {
                ground = static_cast<int>(id);
            }
            topology[id] = ground;
        }
    }
    bool any_source = false;
    bool any_inductor = false;
    std::vector<TwoNodes> sources;
    std::vector<TwoNodes> inductors;
    std::vector<Edge> low_resistors;
    for (size_t index = 0; index < components.size(); ++index) {
        const Component& c = components[index];
        any_source = any_source || c.type == ComponentType::VoltageSource;
        any_inductor = any_inductor || c.type == ComponentType::Inductor;
        if (first_two[index].first < 0) {
            continue;
        }
        const TwoNodes nodes{&c, topology[static_cast<size_t>(first_two[index].first)],
                             topology[static_cast<size_t>(first_two[index].second)]};
        if (c.type == ComponentType::VoltageSource) {
            sources.push_back(nodes);
        } else if (c.type == ComponentType::Inductor) {
            inductors.push_back(nodes);
        } else if (c.type == ComponentType::Resistor) {
            const double r = component_resistance(c);
            if (r > 0 && r < kLowResistance) {
                low_resistors.push_back({nodes.n0, nodes.n1, r});
            }
        }
    }

    check_parallel_sources(sources, result);

    if (any_source && any_inductor) {
        check_inductor_loops(sources, inductors, node_count, result);
    }

    for (const Component& c : components) {
        const double r = component_resistance(c);
        if (r > 0 && r < kLowResistance) {
            append(result, DiagnosticSeverity::Warning, DiagnosticCode::W_SHORT_CIRCUIT,
                   "Component " + c.name + " has very low resistance (" + detail::format_fixed(r) +
                       " ohm) - potential short circuit",
                   c.name, {});
        }
    }

    check_low_resistance_paths(low_resistors, sources, node_count, result);
    return result;
}

}  // namespace kelvor
