// The published results of every text slot (see slot_outputs.h).
#include "text/slot_outputs.h"

SlotOutputs &slot_outputs(int s) {
    // Never destroyed, like the engine: a polling thread may outlive the
    // libraries' teardown at the process's end.
    static SlotOutputs *const all = new SlotOutputs[kMaxSlots];
    return all[s];
}
