// The integration mode of the settings module, a bit set, and what each mode switches on. The
// predicates below are the one place that reads the bits: every part of the module asks them.
#pragma once

#include <cstdint>

namespace qel::settings {

enum Mode : std::uint32_t {
  ModeLocalStores = 1,         // this process reads and writes the stores itself
  ModeClient = 2,              // asks the process that owns the settings
  ModeServe = 4,               // serves other processes
  ModeProviderProperties = 8,  // provider properties allowed; old path spellings rewritten
  ModeService = 13,            // inside the service process
  ModeClientProcess = 10       // any other process
};

namespace integration_mode {

// Every one of the bits set.
constexpr bool has_bits(Mode mode, std::uint32_t bits) { return (mode & bits) == bits; }

// Bit 1: the store operations of this process reach its own stores (the store server).
constexpr bool HasLocalStores(Mode mode) { return has_bits(mode, ModeLocalStores); }
// Bit 2: a client of the serving process. It registers the handlers of the change events and
// of the server's readiness, and announces each path it watches to the serving process.
constexpr bool IsClient(Mode mode) { return has_bits(mode, ModeClient); }
// Bit 2 without bit 1: typed reads and enumerations are requests to whoever serves the
// settings (an enumeration nobody answers lists the local stores).
constexpr bool SendsReads(Mode mode) { return IsClient(mode) && !HasLocalStores(mode); }
// Bits 1 and 2: a client with stores of its own, whose stores stop reporting their changes
// (the serving process announces them).
constexpr bool SilencesStoreReports(Mode mode) { return has_bits(mode, ModeClient | ModeLocalStores); }
// Bit 1 or bit 4: the handlers of an endpoint's readiness and of the clients' announced paths.
constexpr bool TakesAnnouncements(Mode mode) { return (mode & (ModeLocalStores | ModeServe)) != 0; }
// Bits 1 and 4: the six request handlers, and the change events sent to the endpoint's peers.
constexpr bool ServesPeers(Mode mode) { return has_bits(mode, ModeLocalStores | ModeServe); }
// Bits 1 and 2, or bits 1 and 4: the read cache exists.
constexpr bool KeepsReadCache(Mode mode) { return SilencesStoreReports(mode) || ServesPeers(mode); }
// Bit 8: provider properties may be read and written, and path texts lose their old spellings.
constexpr bool AllowsProviderProperties(Mode mode) { return has_bits(mode, ModeProviderProperties); }
constexpr bool RewritesOldSpellings(Mode mode) { return AllowsProviderProperties(mode); }
// Bits 2 and 8: RPC marshaling into the service may be turned on.
constexpr bool AllowsMarshaling(Mode mode) { return IsClient(mode) && AllowsProviderProperties(mode); }
// Bits 2 and 8 without bit 1: the store operations go to the service proxy, while marshaling is on.
constexpr bool UsesServiceProxy(Mode mode) { return AllowsMarshaling(mode) && !HasLocalStores(mode); }

}  // namespace integration_mode
}  // namespace qel::settings
