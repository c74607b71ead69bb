#include "app/packer/packer.h"

#include "app/globals.h"
#include "app/packer/gzip_stream.h"
#include "root/exceptions.h"
#include "root/paths.h"
#include "root/text.h"

namespace qel::bugreport::Packer {
namespace {

// The last component of the content's name (after the last '\' or '/'), as narrow text.
std::string gzip_name_of(const std::wstring& path) { return root::to_narrow(files::get_file_name(path)); }

}  // namespace

void SendFileUsingGZip(rw::Client& client, const rw::submit::Response& response, PayloadContent& content) {
  const std::string name = gzip_name_of(content.name);
  std::unique_ptr<std::ostream> debugCopy;
  if (Globals::Instance().debug) debugCopy = OpenDebugCopy(root::to_wide(name + ".test.gz"));
  GZipInStream stream(content.GetStream(), name, std::move(debugCopy));
  // The stream lives on this frame; the client only borrows it.
  client.SubmitData(response, std::shared_ptr<net::IInputStream>(&stream, [](net::IInputStream*) {}));
}

}  // namespace qel::bugreport::Packer
