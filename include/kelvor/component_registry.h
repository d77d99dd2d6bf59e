#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvor/component.h"

namespace kelvor {

enum class ParameterType : int32_t {
    Real = 0,
    Integer = 1,
    Boolean = 2,
    Enum = 3,
    String = 4,
};

struct PinMetadata {
    std::string name;
    std::string description;
};

// What a property editor needs for one parameter of a component kind.
struct ParameterMetadata {
    std::string name;          // internal key, matched case-sensitively
    std::string display_name;  // label; starts every range message
    std::string description;
    ParameterType type = ParameterType::Real;
    std::optional<double> default_value;
    std::optional<double> min_value;  // inclusive; empty means unbounded
    std::optional<double> max_value;  // inclusive; empty means unbounded
    std::string unit;
    std::vector<std::string> enum_values;
    bool required = true;
};

struct ComponentMetadata {
    ComponentType type = ComponentType::Resistor;
    std::string name;
    std::string display_name;
    std::string description;
    std::string category;
    std::vector<PinMetadata> pins;              // terminal order
    std::vector<ParameterMetadata> parameters;  // editor order
    std::string symbol_id;
    bool has_loss_model = false;
    bool has_thermal_model = false;
};

// The catalogue of component kinds: one entry per component type, built once
// on first use and read-only afterwards, so entries never move.
class ComponentRegistry {
public:
    static const ComponentRegistry& instance();

    ComponentRegistry(const ComponentRegistry&) = delete;
    ComponentRegistry& operator=(const ComponentRegistry&) = delete;
    ~ComponentRegistry() = default;

    // Null when the type has no entry.
    const ComponentMetadata* get(ComponentType type) const;

    // In the order the catalogue enters its entries.
    std::vector<ComponentType> all_types() const;
    std::vector<ComponentType> types_in_category(const std::string& category) const;
    // Distinct categories, sorted byte-wise.
    std::vector<std::string> all_categories() const;

    // Checks a value against the parameter's inclusive limits (NaN passes).
    // On failure sets *error (when not null) to the reason; on success leaves
    // it untouched.
    bool validate_parameter(ComponentType type, const std::string& name, double value,
                            std::string* error) const;

private:
    struct TypeHash {
        size_t operator()(ComponentType type) const {
            return std::hash<int32_t>()(static_cast<int32_t>(type));
        }
    };

    ComponentRegistry();
    void register_all_components();
    // A later entry for the same type replaces the earlier one in place.
    void register_component(ComponentMetadata metadata);

    std::unordered_map<ComponentType, ComponentMetadata, TypeHash> components_;
    // Types in order of first registration: the map's own order is unspecified.
    std::vector<ComponentType> order_;
};

}  // namespace kelvor
