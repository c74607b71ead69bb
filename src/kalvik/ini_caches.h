// Process-wide caches of three ini files of the installed product: "Stats.ini" and
// "servers.def" in the setup folder, "defs/qeldefs.ini" in the program folder. Each finds its
// file through the installer state, keeps the parsed document and parses again only when the
// file's last-write time moved forward. The caches never write files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "root/ini.h"

namespace qel::kalvik {

class IniCache {
 public:
  IniCache(const IniCache&) = delete;
  IniCache& operator=(const IniCache&) = delete;

  // The held document, never empty. It is shared: readers that look sections up may add empty
  // ones, so readers of one cache must not run at the same time.
  std::shared_ptr<ini::IniFile> Get();
  // The file's path, found through the installer state on first use and then kept.
  std::wstring GetPath();

 protected:
  constexpr IniCache() = default;
  ~IniCache() = default;  // instances are never deleted through this class

  // The full path of the cached file; empty when it cannot be determined.
  virtual std::wstring GetFilePath() = 0;

 private:
  bool should_parse();

  std::uint64_t last_write_ = 0;  // FILETIME at the last freshness check
  std::shared_ptr<ini::IniFile> document_;
  std::wstring path_;
  std::mutex lock_;
};

class StatsIniCache final : public IniCache {
 protected:
  std::wstring GetFilePath() override;
};

class ServersDefCache final : public IniCache {
 protected:
  std::wstring GetFilePath() override;
};

class QelDefsIniCache final : public IniCache {
 protected:
  std::wstring GetFilePath() override;
};

extern StatsIniCache stats_ini_cache;
extern ServersDefCache servers_def_cache;
extern QelDefsIniCache qeldefs_ini_cache;

}  // namespace qel::kalvik
