#include "tolv/src/error.h"

#include <type_traits>

namespace tolv {

IoError IoError::invalid_data() {
  return IoError{Kind::InvalidData, 0, "invalid data"};
}
IoError IoError::unexpected_eof() {
  return IoError{Kind::UnexpectedEof, 0, "failed to fill whole buffer"};
}
IoError IoError::write_zero() {
  return IoError{Kind::WriteZero, 0, "failed to write whole buffer"};
}

std::string StorageError::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Corrupted>) {
          return "DB corrupted: " + c.message;
        } else if constexpr (std::is_same_v<C, ValueTooLarge>) {
          return "The value (length=" + std::to_string(c.length) + ") being inserted exceeds the maximum of " +
                 std::to_string(MAX_VALUE_GIB) + "GiB";
        } else if constexpr (std::is_same_v<C, Io>) {
          return "I/O error: " + c.error.text;
        } else if constexpr (std::is_same_v<C, PreviousIo>) {
          return "Previous I/O error occurred. Please close and re-open the database.";
        } else if constexpr (std::is_same_v<C, DatabaseClosed>) {
          return "Database has been closed";
        } else {
          return "Poisoned internal lock: " + c.position.file + ":" + std::to_string(c.position.line) + ":" +
                 std::to_string(c.position.column);
        }
      },
      value_);
}

std::string DatabaseError::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AlreadyOpen>) {
          return "Database already open. Cannot acquire lock.";
        } else if constexpr (std::is_same_v<C, RepairAborted>) {
          return "Database repair aborted.";
        } else if constexpr (std::is_same_v<C, UpgradeRequired>) {
          return "Manual upgrade required. Expected file format version " + std::to_string(FILE_FORMAT_VERSION) +
                 ", but file is version " + std::to_string(c.version);
        } else {
          return c.error.to_string();
        }
      },
      value_);
}

}  // namespace tolv
