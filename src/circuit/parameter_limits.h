#pragma once

// The limits the builders hold every numeric field of a component record, its
// waveform included, to. Validation applies the same limits to a component
// appended directly, which no builder has seen.

#include <functional>
#include <string>

#include "kelvor/component.h"

namespace kelvor::detail {

// Called with a field that its limit refuses and what is wrong ("must be
// finite, not inf"); returns whether to go on with the next field.
using RefusalHandler = std::function<bool(const std::string& field, const std::string& text)>;

// Calls `refused` for each numeric field of `params` that its limit refuses,
// in record order, the waveform's fields in theirs. A PWL point's fields are
// named "points[i] time" and "points[i] value", i counted from 0.
void for_each_refusal(const ComponentParams& params, const RefusalHandler& refused);

}  // namespace kelvor::detail
