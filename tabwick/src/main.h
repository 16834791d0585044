// The records tabwick exchanges on its two channels, and their JSON forms. These need only the
// JSON library, so the table tests and the fuzz targets build them without the rest of the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace tabwick {

// Largest frame body accepted from the browser or a client.
inline constexpr uint32_t MAX_MESSAGE_SIZE = 1048576;

// One message of the browser channel: its "type" and every other top-level key.
struct Message {
  std::string type;
  json::Object data;
};

// What an MCP client asks the extension to do; params is null when the client gave none.
struct ToolRequest {
  std::string method;
  json::Value params;
};

// Each decoder returns false with `error` filled when the body is not its record.
bool decode_message(std::string_view body, Message& message, json::ReadError& error);
bool decode_tool_request(std::string_view body, ToolRequest& request, json::ReadError& error);

// {"type":...} followed by the keys of data in their order.
std::string encode_message(const Message& message);

}  // namespace tabwick
