// DBPreferenceTag: one preference in a bulk read or write. A plain structure
// with nothing to release, always held by boost::shared_ptr in a vector that
// belongs to the caller.
#pragma once

#include <cstdint>

struct DBPreferenceTag {
    char preference_name[48];    // NUL-terminated; longer names arrive cut to 47
    char preference_value[256];  // NUL-terminated; longer values arrive cut to 255
    std::int32_t preference_id;  // -1 until a bulk read fills it
    char attr_abm_id[17];        // record id for a definition a bulk write creates
    char value_abm_id[17];       // record id for a value row a bulk write creates
};
