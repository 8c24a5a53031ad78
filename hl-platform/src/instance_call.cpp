/*
 * Turns an instance call into one byte string and back, ending the folder and every argument with
 * a NUL so that empty arguments survive the trip.
 */
#include "instance_call.h"

namespace hl::platform {

std::string encode_instance_call(const InstanceCall& call) {
  std::string message = call.cwd;
  message += '\0';
  for (const auto& a : call.args) message += a + '\0';
  return message;
}

std::optional<InstanceCall> decode_instance_call(std::string_view data) {
  // The closing NUL guarantees that both searches below find one.
  if (data.empty() || data.back() != '\0') return std::nullopt;
  InstanceCall call;
  const size_t start = data.find('\0');
  call.cwd = std::string(data.substr(0, start));
  for (size_t i = start + 1; i < data.size();) {
    const size_t end = data.find('\0', i);
    call.args.emplace_back(data.substr(i, end - i));
    i = end + 1;
  }
  return call;
}

}  // namespace hl::platform
