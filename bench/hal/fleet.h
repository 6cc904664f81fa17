#pragma once
// A store and a translation map the size of a full unit's fleet, for the HAL benchmarks.
#include <memory>

#include "device_status_store/in_memory_store.h"
#include "hal_tavo/tcms_map.h"

namespace hal_bench {

struct Fleet {
  std::shared_ptr<device_status_store::InMemoryDeviceStatusStore> store;
  hal_tavo::TcmsCipZumiMap map;
  std::size_t properties = 0;
  std::size_t mapEntries = 0;
};

// scale 1: 24 ring switches x 52 ports and 20 edge switches x 24 ports with their per-port
// counters, the ring status, the CPU load of COCE_IVG and the calculated totals (~5,500 stored
// properties), and a map of 300 entries. Larger scales repeat the switches.
Fleet MakeFleet(int scale);

}  // namespace hal_bench
