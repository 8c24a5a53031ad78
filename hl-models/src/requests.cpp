// The bulk-delete body and the recovery choice.
#include "hl/models/requests.h"

#include <iterator>
#include <sstream>

#include "records.h"

namespace hl::models {
namespace {
// Reads two request records from JSON text and writes one of them back as JSON. Each deserialize
// passes a callback to read_document, which also refuses anything but blanks after the record. The
// callback gives read_struct three handlers: on_key for the members of an object, on_end for the
// check that the required ones came, and on_seq for the array form. The seen flags live beside the
// record, so a missing member can be told from one that is present but empty.
constexpr std::string_view kPath = "path string";
constexpr std::string_view kLength = "struct RecoverySources with 4 elements";
}  // namespace

Result<BulkDeleteRequest, JsonError> BulkDeleteRequest::deserialize(std::string_view json_text) {
  return de::read_document<BulkDeleteRequest>(json_text, [](de::TextDe& d) -> Result<BulkDeleteRequest, JsonError> {
    BulkDeleteRequest r;
    bool ids = false;
    auto read_ids = [&]() -> de::Status {
      // Each element gets its slot in the list first and read_i64 then fills it in place. A
      // failing element fails the whole read, so a list with an unread slot is not returned.
      return d.read_seq("a sequence", [&]() -> de::Status { return d.read_i64(r.ids.emplace_back()); });
    };
    auto on_key = [&](std::string_view k) -> de::Status {
      if (k == "ids") return de::member(d, ids, k, read_ids);
      return de::skip_member(d);
    };
    auto on_end = [&]() -> de::Status {
      // An object without "ids" is an error, whereas an empty array is accepted and gives an empty
      // list.
      if (!ids) return hl::err(de::missing_field("ids"));
      return de::ok();
    };
    auto on_seq = [&](auto& seq) -> de::Status {
      // In the array form the list of ids is itself element 0, as in [[1,2]].
      HL_DE_TRY(de::require_element(seq, 0, "struct BulkDeleteRequest with 1 element"));
      return read_ids();
    };
    HL_DE_TRY(d.read_struct("struct BulkDeleteRequest", on_key, on_end, on_seq));
    return r;
  });
}

Result<RecoverySources, JsonError> RecoverySources::deserialize(std::istream& in) {
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return hl::err(JsonError{"failed to read the recovery choice", 0, 0, JsonErrorCategory::Io});
  return de::read_document<RecoverySources>(text, [](de::TextDe& d) -> Result<RecoverySources, JsonError> {
    RecoverySources r;
    bool chosen = false, local = false, roaming = false, original = false;
    auto read_original = [&]() -> de::Status {
      // The string must be created by emplace before read_string can assign to it.
      return d.read_option([&]() -> de::Status { return de::read_string(d, r.roaming_original.emplace(), kPath); });
    };
    auto on_key = [&](std::string_view k) -> de::Status {
      if (k == "chosen_database") return de::member(d, chosen, k, [&] { return de::read_string(d, r.chosen_database, kPath); });
      if (k == "local_backup") return de::member(d, local, k, [&] { return de::read_string(d, r.local_backup, kPath); });
      if (k == "roaming_backup") return de::member(d, roaming, k, [&] { return de::read_string(d, r.roaming_backup, kPath); });
      if (k == "roaming_original") return de::member(d, original, k, read_original);
      return de::skip_member(d);
    };
    auto on_end = [&]() -> de::Status {
      // "roaming_original" is not checked here: an object may leave it out and the optional stays
      // empty. The array form is stricter and needs all four elements.
      if (!chosen) return hl::err(de::missing_field("chosen_database"));
      if (!local) return hl::err(de::missing_field("local_backup"));
      if (!roaming) return hl::err(de::missing_field("roaming_backup"));
      return de::ok();
    };
    auto on_seq = [&](auto& seq) -> de::Status {
      HL_DE_TRY(de::require_element(seq, 0, kLength));
      HL_DE_TRY(de::read_string(d, r.chosen_database, kPath));
      HL_DE_TRY(de::require_element(seq, 1, kLength));
      HL_DE_TRY(de::read_string(d, r.local_backup, kPath));
      HL_DE_TRY(de::require_element(seq, 2, kLength));
      HL_DE_TRY(de::read_string(d, r.roaming_backup, kPath));
      HL_DE_TRY(de::require_element(seq, 3, kLength));
      return read_original();
    };
    HL_DE_TRY(d.read_struct("struct RecoverySources", on_key, on_end, on_seq));
    return r;
  });
}

std::string RecoverySources::to_json_text() const {
  std::string out = "{\"chosen_database\":";
  append_json_string(out, chosen_database);
  out.append(",\"local_backup\":");
  append_json_string(out, local_backup);
  out.append(",\"roaming_backup\":");
  append_json_string(out, roaming_backup);
  out.append(",\"roaming_original\":");
  // An absent original is written as an explicit null, so all four members appear in the output.
  if (roaming_original)
    append_json_string(out, *roaming_original);
  else
    out.append("null");
  out.push_back('}');
  return out;
}

}  // namespace hl::models
