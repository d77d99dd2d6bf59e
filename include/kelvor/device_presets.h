#pragma once

// Ready-made parameter records of common commercial devices, named after
// their part numbers, and of three switch models. Each function fills every
// field of a new record, including those Python cannot see (a diode's
// junction and recovery fields, a MOSFET's body diode, capacitances and
// off-resistance), so they travel with the record into a circuit.
//
// Every diode preset is non-ideal, and every MOSFET preset has w = l = 1,
// so its kp_effective() is its kp.

#include "kelvor/component.h"

namespace kelvor::devices {

DiodeParams diode_1N4007();
DiodeParams diode_1N4148();
DiodeParams diode_1N5819();
DiodeParams diode_MUR860();
DiodeParams diode_C3D10065A();

MOSFETParams mosfet_IRF540N();
MOSFETParams mosfet_IRFZ44N();
MOSFETParams mosfet_IRF9540();
MOSFETParams mosfet_BSC0902NS();
MOSFETParams mosfet_EPC2001C();

IGBTParams igbt_IRG4PC40UD();
IGBTParams igbt_IRG4BC30KD();
IGBTParams igbt_IKW40N120H3();

SwitchParams switch_ideal();
SwitchParams switch_relay();
SwitchParams switch_ssr();

}  // namespace kelvor::devices
