#pragma once
// How the calculations and the translation run a cycle: keeping what earlier cycles computed and
// redoing only what the store changed since, or computing everything from scratch. Chosen once at
// start-up (app/pipeline.cpp) and handed to the logic controller and the CIP translation; both
// ways give the same store and the same body.

namespace support {

enum class CycleMode {
  // Per switch and per property, what earlier cycles computed is kept while its inputs keep
  // their revision; only changed properties are looked at again.
  kKept,
  // Every cycle reads the whole store, so that the debug lines name every property each time.
  kFromScratch,
};

}  // namespace support
