// The submission service's answers from any bytes: the messages parse or refuse, never crash.
#include <cstddef>
#include <cstdint>

#include "RWSubmit.pb.h"
#include "VivideDerarived.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int length = static_cast<int>(size);
  RwResponse response;
  if (response.ParseFromArray(data, length)) response.ByteSizeLong();
  com::bexal::vividederarived::proto::DownloadConfigResponse config;
  if (config.ParseFromArray(data, length)) config.ByteSizeLong();
  com::bexal::vividederarived::proto::DownloadContextResponse context;
  if (context.ParseFromArray(data, length)) context.ByteSizeLong();
  return 0;
}
