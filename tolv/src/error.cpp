/*
 * Produces the fixed display texts of the error classes and converts errors from one class to
 * another. A text is chosen by the type of the case held, and a wrapped StorageError supplies its
 * own text without a prefix. Both conversions keep a wrapped StorageError unchanged; they differ
 * in the remaining cases, where one stops the program and the other folds the text into a
 * Corrupted message.
 */
#include "tolv/src/error.h"

#include <type_traits>

#include "tolv/src/fatal.h"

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

// The last branch takes the type the tests above leave over, here LockPoisoned. A case added to
// the variant without its own branch would land there and fail to compile unless it has a
// position.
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
          // The version is a uint8_t, which std::to_string prints as a number: a file of version 2
          // gives "Expected file format version 3, but file is version 2".
          return "Manual upgrade required. Expected file format version " + std::to_string(FILE_FORMAT_VERSION) +
                 ", but file is version " + std::to_string(c.version);
        } else {
          return c.error.to_string();
        }
      },
      value_);
}

DatabaseError DatabaseError::from_transaction_error(TransactionError e) {
  const StorageError* storage = e.storage();
  // A null pointer here means StillInUse, the one case that wraps no StorageError.
  if (storage == nullptr) fatal("a transaction still in use cannot become a database error");
  return DatabaseError(*storage);
}

std::string TransactionError::to_string() const {
  if (const StorageError* e = storage()) return e->to_string();
  return "Transaction still in use";
}

namespace {

// No width gives "None" and a width of 8 gives "Some(8)"; a width of 0 gives "Some(0)", so it
// stays distinct from no width.
std::string width_text(const std::optional<uint64_t>& width) {
  return width ? "Some(" + std::to_string(*width) + ")" : "None";
}

}  // namespace

std::string TableError::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, TypeMismatch>) {
          return c.table + " is of type Table<" + c.key_type.name + ", " + c.value_type.name + ">";
        } else if constexpr (std::is_same_v<C, IsMultimap>) {
          return c.table + " is a multimap table";
        } else if constexpr (std::is_same_v<C, IsNotMultimap>) {
          return c.table + " is not a multimap table";
        } else if constexpr (std::is_same_v<C, DefinitionChanged>) {
          return "Current definition of " + c.name.name +
                 " does not match stored definition (width=" + width_text(c.width) +
                 ", alignment=" + std::to_string(c.alignment) + ")";
        } else if constexpr (std::is_same_v<C, DoesNotExist>) {
          return "Table '" + c.table + "' does not exist";
        } else if constexpr (std::is_same_v<C, AlreadyExists>) {
          return "Table '" + c.table + "' already exists";
        } else if constexpr (std::is_same_v<C, AlreadyOpen>) {
          return "Table '" + c.table + "' already opened at: " + c.opened_at.file + ":" +
                 std::to_string(c.opened_at.line) + ":" + std::to_string(c.opened_at.column);
        } else if constexpr (std::is_same_v<C, NameNotUtf8>) {
          return "Table name is not UTF-8";
        } else {
          return c.error.to_string();
        }
      },
      value_);
}

StorageError TableError::into_storage_error(std::string_view context) && {
  // Reads the variant directly because storage() returns a const pointer, from which the error
  // could only be copied. The move leaves this object's error moved-from, hence the rvalue
  // qualifier.
  if (Storage* s = std::get_if<Storage>(&value_)) return std::move(s->error);
  // With context "open" and a missing table "t", the resulting error displays as "DB corrupted:
  // open: Table 't' does not exist".
  return StorageError::corrupted(std::string(context) + ": " + to_string());
}

std::string DurabilityError::to_string() const {
  return "Persistent savepoint modified. Cannot reduce transaction durability";
}

}  // namespace tolv
