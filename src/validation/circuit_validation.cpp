#include "kelvor/circuit_validation.h"

#include <algorithm>
#include <cstddef>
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

#include "../simulation/fixed_format.h"
#include "kelvor/circuit.h"
#include "kelvor/component_registry.h"

namespace kelvor {

namespace {

// Below this a component's resistance, or a path's total, counts as a short.
constexpr double kLowResistance = 1e-6;

bool is_ground_name(std::string_view name) {
    return name == "0" || name == "GND" || name == "gnd";
}

// The simulator joins the three ground spellings into one node, so the
// topology checks must see them as one node too.
std::string_view topology_node(const std::string& name) {
    return is_ground_name(name) ? std::string_view("0") : std::string_view(name);
}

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

// Dense ids for node names; the views point into the circuit, which outlives
// the call.
class NodeIds {
public:
    int id(std::string_view name) {
        auto [it, inserted] = ids_.emplace(name, static_cast<int>(ids_.size()));
        (void)inserted;
        return it->second;
    }
    int size() const { return static_cast<int>(ids_.size()); }

private:
    std::unordered_map<std::string_view, int> ids_;
};

// Union by rank with path compression over dense ids; sets are grown on demand.
class DisjointSets {
public:
    int find(int x) {
        grow(x);
        int root = x;
        while (parent_[root] != root) {
            root = parent_[root];
        }
        while (parent_[x] != root) {
            const int next = parent_[x];
            parent_[x] = root;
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
        if (rank_[ra] < rank_[rb]) {
            std::swap(ra, rb);
        }
        parent_[rb] = ra;
        if (rank_[ra] == rank_[rb]) {
            ++rank_[ra];
        }
        return {ra, rb};
    }

private:
    void grow(int x) {
        while (static_cast<int>(parent_.size()) <= x) {
            parent_.push_back(static_cast<int>(parent_.size()));
            rank_.push_back(0);
        }
    }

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
// comparisons are false for NaN, so NaN passes every check.
class ParameterChecks {
public:
    ParameterChecks(ValidationResult& result, const ComponentRegistry& registry,
                    const Component& component)
        : result_(result), registry_(registry), component_(component) {}

    void operator()(const ResistorParams& p) const {
        range("resistance", p.resistance);
        if (0 >= p.resistance) {
            error("Resistance must be positive");
        }
    }
    void operator()(const CapacitorParams& p) const {
        range("capacitance", p.capacitance);
        if (0 >= p.capacitance) {
            error("Capacitance must be positive");
        }
    }
    void operator()(const InductorParams& p) const {
        range("inductance", p.inductance);
        if (0 >= p.inductance) {
            error("Inductance must be positive");
        }
    }
    void operator()(const VoltageSourceParams&) const {}
    void operator()(const CurrentSourceParams&) const {}
    void operator()(const DiodeParams& p) const {
        if (0 >= p.is) {
            error("Saturation current (Is) must be positive");
        }
        if (0 >= p.n) {
            error("Ideality factor (n) must be positive");
        }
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
    }
    void operator()(const IGBTParams& p) const {
        if (0 >= p.vth) {
            error("Gate threshold voltage must be positive");
        }
        if (p.vce_sat < 0) {
            error("Saturation voltage cannot be negative");
        }
    }
    void operator()(const TransformerParams& p) const {
        if (0 >= p.turns_ratio) {
            error("Turns ratio must be positive");
        }
        if (p.lm < 0 || p.ll1 < 0 || p.ll2 < 0) {
            error("Inductances cannot be negative");
        }
    }

private:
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

struct NodePairHash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
        const size_t a = std::hash<std::string_view>()(p.first);
        const size_t b = std::hash<std::string_view>()(p.second);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// Every pair of sources across the same two nodes, either way round. Sources
// are grouped by their unordered node pair, so the work is that of the pairs
// reported; the pairs come out in the order of a double loop i < j.
void check_parallel_sources(const std::vector<const Component*>& sources,
                            ValidationResult& result) {
    using Key = std::pair<std::string_view, std::string_view>;
    std::unordered_map<Key, std::vector<size_t>, NodePairHash> groups;
    std::vector<const std::vector<size_t>*> group_of(sources.size(), nullptr);
    std::vector<size_t> place(sources.size(), 0);
    for (size_t i = 0; i < sources.size(); ++i) {
        std::string_view a = topology_node(sources[i]->nodes[0]);
        std::string_view b = topology_node(sources[i]->nodes[1]);
        if (b < a) {
            std::swap(a, b);
        }
        auto& group = groups[Key{a, b}];
        place[i] = group.size();
        group.push_back(i);
        group_of[i] = &group;
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        const auto& group = *group_of[i];
        for (size_t k = place[i] + 1; k < group.size(); ++k) {
            const Component& first = *sources[i];
            const Component& second = *sources[group[k]];
            append(result, DiagnosticSeverity::Error, DiagnosticCode::E_VOLTAGE_SOURCE_LOOP,
                   "Voltage sources " + first.name + " and " + second.name +
                       " form a loop (parallel connection)",
                   "", {first.name, second.name});
        }
    }
}

// Sources join their two nodes into one set; an inductor whose nodes are
// already in one set closes a loop of sources and inductors. Each set keeps
// the sources whose first node lies in it, merged small into large.
void check_inductor_loops(const std::vector<const Component*>& sources,
                          const std::vector<const Component*>& inductors,
                          ValidationResult& result) {
    NodeIds ids;
    DisjointSets sets;
    std::vector<int> source_first(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        source_first[i] = ids.id(topology_node(sources[i]->nodes[0]));
        sets.unite(source_first[i], ids.id(topology_node(sources[i]->nodes[1])));
    }
    std::unordered_map<int, std::vector<size_t>> members;  // by root, source list order
    std::unordered_map<int, bool> unsorted;
    for (size_t i = 0; i < sources.size(); ++i) {
        members[sets.find(source_first[i])].push_back(i);
    }

    for (const Component* inductor : inductors) {
        const int n0 = ids.id(topology_node(inductor->nodes[0]));
        const int n1 = ids.id(topology_node(inductor->nodes[1]));
        const int root = sets.find(n0);
        if (sets.find(n1) == root) {
            std::vector<std::string> related;
            auto found = members.find(root);
            if (found != members.end()) {
                auto& list = found->second;
                if (unsorted[root]) {
                    std::sort(list.begin(), list.end());
                    unsorted[root] = false;
                }
                related.reserve(list.size() + 1);
                for (size_t i : list) {
                    related.push_back(sources[i]->name);
                }
            }
            related.push_back(inductor->name);
            append(result, DiagnosticSeverity::Error, DiagnosticCode::E_INDUCTOR_LOOP,
                   "Inductor " + inductor->name +
                       " forms a loop with voltage sources/inductors (no series resistance)",
                   inductor->name, std::move(related));
        }
        const auto [kept, absorbed] = sets.unite(n0, n1);
        if (kept == absorbed) {
            continue;
        }
        auto from = members.find(absorbed);
        if (from == members.end()) {
            continue;
        }
        std::vector<size_t> moved = std::move(from->second);
        members.erase(from);
        unsorted.erase(absorbed);
        auto& into = members[kept];
        if (into.size() < moved.size()) {
            std::swap(into, moved);
        }
        into.insert(into.end(), moved.begin(), moved.end());
        unsorted[kept] = true;
    }
}

// The least resistance from each source's first node to its second through
// resistors. Only paths below the threshold are reported, and every
// resistance is positive, so edges at or above it and partial paths that
// reach it can be dropped without changing any reported distance. Sources
// that share a first node share one search.
void check_low_resistance_paths(const std::vector<Component>& components,
                                const std::vector<const Component*>& sources,
                                ValidationResult& result) {
    NodeIds ids;
    struct Edge {
        int from;
        int to;
        double r;
    };
    std::vector<Edge> edges;
    for (const Component& c : components) {
        if (c.type != ComponentType::Resistor || c.nodes.size() < 2) {
            continue;
        }
        const double r = component_resistance(c);
        if (r > 0 && r < kLowResistance) {
            const int a = ids.id(topology_node(c.nodes[0]));
            const int b = ids.id(topology_node(c.nodes[1]));
            edges.push_back({a, b, r});
        }
    }
    std::vector<int> start(sources.size());
    std::vector<int> target(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        start[i] = ids.id(topology_node(sources[i]->nodes[0]));
        target[i] = ids.id(topology_node(sources[i]->nodes[1]));
    }
    const int n = ids.size();

    // Adjacency in compressed form.
    std::vector<int> offset(static_cast<size_t>(n) + 1, 0);
    for (const Edge& e : edges) {
        ++offset[static_cast<size_t>(e.from) + 1];
        ++offset[static_cast<size_t>(e.to) + 1];
    }
    for (int v = 0; v < n; ++v) {
        offset[static_cast<size_t>(v) + 1] += offset[static_cast<size_t>(v)];
    }
    std::vector<std::pair<int, double>> adjacent(2 * edges.size());
    {
        std::vector<int> fill(offset.begin(), offset.end() - 1);
        for (const Edge& e : edges) {
            adjacent[static_cast<size_t>(fill[static_cast<size_t>(e.from)]++)] = {e.to, e.r};
            adjacent[static_cast<size_t>(fill[static_cast<size_t>(e.to)]++)] = {e.from, e.r};
        }
    }

    // A target outside its start's connected part of the graph needs no search.
    DisjointSets parts;
    for (const Edge& e : edges) {
        parts.unite(e.from, e.to);
    }

    // The sources to answer, grouped by first node in order of first appearance.
    constexpr double kNone = std::numeric_limits<double>::infinity();
    std::vector<double> distance_of(sources.size(), kNone);
    std::unordered_map<int, std::vector<size_t>> by_start;
    std::vector<int> start_order;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (start[i] == target[i]) {
            distance_of[i] = 0.0;
        } else if (parts.find(start[i]) == parts.find(target[i])) {
            auto& group = by_start[start[i]];
            if (group.empty()) {
                start_order.push_back(start[i]);
            }
            group.push_back(i);
        }
    }

    std::vector<double> dist(static_cast<size_t>(n), kNone);
    std::vector<char> settled(static_cast<size_t>(n), 0);
    std::vector<int> touched;
    using Entry = std::pair<double, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    for (int s : start_order) {
        const auto& group = by_start[s];
        std::unordered_set<int> waiting;
        for (size_t i : group) {
            waiting.insert(target[i]);
        }
        size_t open_targets = waiting.size();

        dist[static_cast<size_t>(s)] = 0.0;
        touched.push_back(s);
        queue.push({0.0, s});
        while (!queue.empty() && open_targets > 0) {
            const auto [d, v] = queue.top();
            queue.pop();
            if (settled[static_cast<size_t>(v)] || d > dist[static_cast<size_t>(v)]) {
                continue;
            }
            settled[static_cast<size_t>(v)] = 1;
            if (waiting.count(v) != 0) {
                --open_targets;
            }
            for (int k = offset[static_cast<size_t>(v)]; k < offset[static_cast<size_t>(v) + 1];
                 ++k) {
                const auto [w, r] = adjacent[static_cast<size_t>(k)];
                const double next = d + r;
                if (next < kLowResistance && next < dist[static_cast<size_t>(w)]) {
                    if (dist[static_cast<size_t>(w)] == kNone) {
                        touched.push_back(w);
                    }
                    dist[static_cast<size_t>(w)] = next;
                    queue.push({next, w});
                }
            }
        }
        for (size_t i : group) {
            // Only settled distances are final; an open one is at the threshold or above.
            if (settled[static_cast<size_t>(target[i])]) {
                distance_of[i] = dist[static_cast<size_t>(target[i])];
            }
        }
        for (int v : touched) {
            dist[static_cast<size_t>(v)] = kNone;
            settled[static_cast<size_t>(v)] = 0;
        }
        touched.clear();
        queue = {};
    }

    for (size_t i = 0; i < sources.size(); ++i) {
        if (distance_of[i] < kLowResistance) {
            const Component& source = *sources[i];
            append(result, DiagnosticSeverity::Warning, DiagnosticCode::W_SHORT_CIRCUIT,
                   "Very low resistance path (" + detail::format_fixed(distance_of[i]) +
                       " ohm) across voltage source " + source.name,
                   source.name, {});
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
    bool has_ground = false;
    // Connection counts in order of first appearance of each node.
    std::unordered_map<std::string_view, size_t> node_slot;
    std::vector<std::pair<std::string_view, int>> connections;
    std::vector<const Component*> sources;
    std::vector<const Component*> inductors;

    for (const Component& c : components) {
        if (!names.insert(c.name).second) {
            result.add_error(DiagnosticCode::E_DUPLICATE_NAME, "Duplicate component name: " + c.name,
                             c.name, "");
        }

        for (const std::string& node : c.nodes) {
            auto [it, inserted] = node_slot.emplace(node, connections.size());
            if (inserted) {
                connections.emplace_back(node, 0);
            }
            ++connections[it->second].second;
            if (is_ground_name(node)) {
                has_ground = true;
            }
        }

        if (c.type == ComponentType::VoltageSource) {
            sources.push_back(&c);
        } else if (c.type == ComponentType::Inductor) {
            inductors.push_back(&c);
        } else if (c.type == ComponentType::Switch) {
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

    for (const auto& [node, count] : connections) {
        if (count == 1 && !is_ground_name(node)) {
            const std::string name(node);
            result.add_warning(DiagnosticCode::W_FLOATING_NODE,
                               "Node '" + name + "' has only one connection (floating)", "", name);
        }
    }

    // The topology checks use the first two nodes and pass over shorter components.
    std::vector<const Component*> two_node_sources;
    for (const Component* s : sources) {
        if (s->nodes.size() >= 2) {
            two_node_sources.push_back(s);
        }
    }
    check_parallel_sources(two_node_sources, result);

    if (!sources.empty() && !inductors.empty()) {
        std::vector<const Component*> two_node_inductors;
        for (const Component* l : inductors) {
            if (l->nodes.size() >= 2) {
                two_node_inductors.push_back(l);
            }
        }
        check_inductor_loops(two_node_sources, two_node_inductors, result);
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

    check_low_resistance_paths(components, two_node_sources, result);
    return result;
}

}  // namespace kelvor
