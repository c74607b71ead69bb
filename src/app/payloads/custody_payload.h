// Queued submits: files another component of the product queued for the service, each described
// by a request file "*.submit" in a payload folder. The request files are outside input that
// chooses a file to upload while the program usually runs as root, so only trusted requests
// naming regular files are taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/payload.h"

namespace qel::bugreport {

class CustodyPayload final : public Payload {
 public:
  CustodyPayload(std::int64_t creationTime, std::uint32_t client, std::string metadata, std::wstring requestPath,
                 const std::wstring& queuedFile);

  std::uint32_t TypeId() const override { return 3; }
  std::uint32_t SubType() const override { return 1; }
  void Timestamp(std::int64_t& time) const override { time = creationTime_; }
  std::wstring Name() const override { return requestPath_; }
  std::int32_t MaxFailures() const override { return 3; }
  // Sends the stored metadata bytes unchanged.
  bool Submit() override;
  PayloadReadiness CheckReadiness(bool force) override;
  // Whether the queued file changed while the upload read it, or a writer holds it now.
  bool ChangedWhileSent() const override;
  // Deletes the request file; the queued file stays. The argument is not used.
  void Delete(const FileInfo& file) override;

 private:
  std::int64_t creationTime_;
  std::string metadata_;
  std::wstring requestPath_;
};

// One payload per valid, unexpired request of the `path` option's folders; expired, dangling and
// unparsable requests are deleted. Requests that cannot be read now, requests whose queued file
// a process holds open for writing, and requests or folders that others than root and the
// running user could have written, are skipped and kept. No
// folder: qel::exceptions::error 0x70D "Payload directory not set".
std::vector<std::unique_ptr<Payload>> CreateCustodyPayloads();

// Deletes a request file through the first payload folder that is a text prefix of its path;
// none: qel::exceptions::error 87 "Attempted to delete payload outside payload directory.".
void DeleteQueuedRequest(const std::wstring& path);

}  // namespace qel::bugreport
