// The framework's start and end of the protocol-message library: the registration of the
// configuration-download definitions under a name of their own per module, and the
// once-per-process shutdown of the library.
#pragma once

#include <string>
#include <string_view>

#include "qel_test_hooks.h"

namespace google::protobuf {
class FileDescriptor;
}

namespace qel::gpb {

// A generated message file as this module registered it before main.
struct registered_file {
  // The file's name followed by "_" and the low 32 bits of the module's base address as 8
  // lower-case hexadecimal digits, so that every module that carries the file has its own.
  std::string name;
  // The serialized file descriptor, as handed to the protocol library.
  std::string_view serialized_descriptor;
  // The descriptor as the library built it from those bytes.
  const google::protobuf::FileDescriptor* (*descriptor)();
};

// The name under which this module registered "VivideDerarived.proto".
const std::string& configuration_download_registration_name();

// The file registered under the name, or null.
const registered_file* find_registered_file(std::string_view name);

// Shuts the protocol library down (its descriptors, default instances and pools). Only the
// first call in the process does so; later calls, from main or from the at-exit list, do
// nothing. No message may be used afterwards.
void shutdown();

namespace detail {
// The function that shutdown calls to shut the library down.
using library_shutdown_fn = void (*)();
#if QEL_TEST_HOOKS
// Test hook: replaces that function; returns the previous one.
library_shutdown_fn replace_library_shutdown_for_testing(library_shutdown_fn shutdown);
#endif  // QEL_TEST_HOOKS
}  // namespace detail

}  // namespace qel::gpb
