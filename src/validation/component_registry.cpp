/*
 * Holds one process-wide table of component metadata, which the constructor fills once, and
 * answers lookups by type, by category and for single parameter values. Entries live in
 * components_, keyed by type. order_ lists each type in the order it was first registered, so
 * listings follow registration rather than the map's own order. validate_parameter builds on get
 * and reports only the first rule that a value breaks.
 */
#include "kelvor/component_registry.h"

#include <set>
#include <utility>

#include "../common/fixed_format.h"

namespace kelvor {

const ComponentRegistry& ComponentRegistry::instance() {
    // Function-local static: built once, concurrent first callers wait for it,
    // and a constructor that throws leaves the next call to try again.
    static const ComponentRegistry registry;
    return registry;
}

ComponentRegistry::ComponentRegistry() { register_all_components(); }

// Registering a type a second time replaces its metadata but keeps its first place in order_, so
// this method never adds a duplicate to order_.
void ComponentRegistry::register_component(ComponentMetadata metadata) {
    const ComponentType type = metadata.type;
    auto found = components_.find(type);
    if (found != components_.end()) {
        found->second = std::move(metadata);
        return;
    }
    // The map entry and the order_ entry are added together, which is what lets types_in_category
    // use at() on every type in order_.
    components_.emplace(type, std::move(metadata));
    order_.push_back(type);
}

const ComponentMetadata* ComponentRegistry::get(ComponentType type) const {
    auto found = components_.find(type);
    // Returns null for an unregistered type; otherwise it returns a pointer into the registry's
    // own storage, not a copy.
    return found == components_.end() ? nullptr : &found->second;
}

std::vector<ComponentType> ComponentRegistry::all_types() const { return order_; }

std::vector<ComponentType> ComponentRegistry::types_in_category(
    const std::string& category) const {
    std::vector<ComponentType> out;
    for (ComponentType type : order_) {
        if (components_.at(type).category == category) {
            out.push_back(type);
        }
    }
    return out;
}

std::vector<std::string> ComponentRegistry::all_categories() const {
    // A set removes repeated categories and sorts them by string comparison, so the result is
    // alphabetical rather than in registration order.
    std::set<std::string> categories;
    for (const auto& entry : components_) {
        categories.insert(entry.second.category);
    }
    return std::vector<std::string>(categories.begin(), categories.end());
}

bool ComponentRegistry::validate_parameter(ComponentType type, const std::string& name,
                                           double value, std::string* error) const {
    const ComponentMetadata* entry = get(type);
    if (entry == nullptr) {
        // error is written only on failure and only when it is non-null; a successful check leaves
        // it untouched.
        if (error != nullptr) {
            *error = "Unknown component type";
        }
        return false;
    }
    const ParameterMetadata* param = nullptr;
    // When several parameters share a name, only the first one in the list is checked.
    for (const auto& p : entry->parameters) {
        if (p.name == name) {
            param = &p;
            break;
        }
    }
    if (param == nullptr) {
        if (error != nullptr) {
            *error = "Unknown parameter: " + name;
        }
        return false;
    }
    // Strict comparisons: the limits are inclusive and NaN passes both.
    if (param->min_value && *param->min_value > value) {
        // Only the first broken limit is reported: a value below the minimum returns here before
        // the maximum is looked at.
        if (error != nullptr) {
            *error = param->display_name + " must be >= " + detail::format_fixed(*param->min_value) +
                     " " + param->unit;
        }
        return false;
    }
    if (param->max_value && value > *param->max_value) {
        if (error != nullptr) {
            *error = param->display_name + " must be <= " + detail::format_fixed(*param->max_value) +
                     " " + param->unit;
        }
        return false;
    }
    return true;
}

}  // namespace kelvor
