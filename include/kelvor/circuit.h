#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvor/component.h"
#include "kelvor/waveform.h"

namespace kelvor {

// An ordered list of named components between named nodes. Nodes and branch
// currents are numbered as the circuit grows, so the engine can lay out its
// solution vector (node voltages, then branch currents) directly from it.
class Circuit {
public:
    Circuit() = default;

    void add_resistor(const std::string& name, const std::string& n1, const std::string& n2,
                      double resistance);
    void add_capacitor(const std::string& name, const std::string& n1, const std::string& n2,
                       double capacitance, double ic = 0.0);
    void add_inductor(const std::string& name, const std::string& n1, const std::string& n2,
                      double inductance, double ic = 0.0);
    void add_voltage_source(const std::string& name, const std::string& npos,
                            const std::string& nneg, const Waveform& waveform);
    void add_current_source(const std::string& name, const std::string& npos,
                            const std::string& nneg, const Waveform& waveform);
    void add_diode(const std::string& name, const std::string& anode, const std::string& cathode,
                   const DiodeParams& params = DiodeParams());
    void add_switch(const std::string& name, const std::string& n1, const std::string& n2,
                    const std::string& ctrl_pos, const std::string& ctrl_neg,
                    const SwitchParams& params = SwitchParams());
    void add_mosfet(const std::string& name, const std::string& drain, const std::string& gate,
                    const std::string& source, const MOSFETParams& params = MOSFETParams());
    void add_igbt(const std::string& name, const std::string& collector, const std::string& gate,
                  const std::string& emitter, const IGBTParams& params = IGBTParams());
    void add_transformer(const std::string& name, const std::string& p1, const std::string& p2,
                         const std::string& s1, const std::string& s2,
                         const TransformerParams& params = TransformerParams());

    // Appends as given: registers no node or branch and checks nothing.
    void add_component(Component component);

    const std::vector<Component>& components() const { return components_; }
    int node_count() const { return static_cast<int>(node_names_.size()); }
    int branch_count() const { return branch_count_; }
    int total_variables() const { return node_count() + branch_count_; }

    static bool is_ground(const std::string& name);
    int node_index(const std::string& name) const;
    const std::string& node_name(int index) const;
    std::vector<std::string> node_names() const { return node_names_; }
    std::string signal_name(int index) const;
    const Component* find_component(const std::string& name) const;
    // False, with the reason in `error`, for a circuit without components,
    // without sources or without ground. A circuit whose only excitation is a
    // capacitor's or inductor's ic passes with a warning in `error`: it runs
    // only with use_ic. Otherwise `error` is left as it was.
    bool validate(std::string& error) const;

    void set_position(const std::string& component_name, const SchematicPosition& position);
    std::optional<SchematicPosition> get_position(const std::string& component_name) const;
    bool has_position(const std::string& component_name) const;
    std::unordered_map<std::string, SchematicPosition> all_positions() const { return positions_; }
    void set_all_positions(const std::unordered_map<std::string, SchematicPosition>& positions);
    void clear_positions() { positions_.clear(); }

private:
    void ensure_node(const std::string& name);
    void add_branch(const std::string& name);

    std::vector<Component> components_;
    std::unordered_map<std::string, int> node_map_;
    std::vector<std::string> node_names_;
    int branch_count_ = 0;
    std::unordered_map<std::string, int> branch_map_;
    std::unordered_map<std::string, SchematicPosition> positions_;
};

}  // namespace kelvor
