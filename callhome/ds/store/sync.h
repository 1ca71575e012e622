// The HA bulk sync of every installed signature: file, run statistics and
// prompt values.
#pragma once

namespace wob::ds {

// Takes the signature mutex to copy ids and records, sends them after it.
void ds_all_info_gsync();

}  // namespace wob::ds
