// The engine's error values. Every failure a caller can handle is one of these; each case has a fixed
// display text (to_string) that callers above the engine pass on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tolv/src/type_name.h"

namespace tolv {

// An operating-system I/O error as the file backend reported it, with the system's own text.
struct IoError {
  enum class Kind : uint8_t {
    Os,             // an error code of the operating system
    InvalidData,    // the file is not a database of this engine
    UnexpectedEof,  // a read met the end of the file before its buffer was full
    WriteZero,      // a write transferred no bytes
  };
  Kind kind = Kind::Os;
  int code = 0;      // the system's error code; 0 for the kinds that have none
  std::string text;  // the system's text for the error

  // The error of a file that is not a database of this engine; its text is "invalid data".
  static IoError invalid_data();
  static IoError unexpected_eof();
  static IoError write_zero();

  bool operator==(const IoError&) const = default;
};

class StorageError;

// The case accessors every error class below shares. D keeps its cases in a std::variant that value()
// returns; a class with a Storage case (one wrapped StorageError) also gets storage().
template <class D>
class ErrorCases {
 public:
  // The case held; for example `e.is<StorageError::PreviousIo>()`.
  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(self().value());
  }
  // The case's payload, or null when another case is held. Valid while the error lives.
  template <class Case>
  const Case* get_if() const {
    return std::get_if<Case>(&self().value());
  }
  // The wrapped StorageError, or null for the other cases. Only for classes with a Storage case.
  const StorageError* storage() const {
    const auto* s = get_if<typename D::Storage>();
    return s ? &s->error : nullptr;
  }

  bool operator==(const ErrorCases&) const = default;

 private:
  const D& self() const { return static_cast<const D&>(*this); }
};

// A place in the engine's source, carried by StorageError::LockPoisoned.
struct SourcePosition {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;

  bool operator==(const SourcePosition&) const = default;
};

// The error of every operation that touches the file, a page or an internal lock.
class StorageError : public ErrorCases<StorageError> {
 public:
  struct Corrupted {
    std::string message;
    bool operator==(const Corrupted&) const = default;
  };
  struct ValueTooLarge {
    uint64_t length;
    bool operator==(const ValueTooLarge&) const = default;
  };
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct PreviousIo {
    bool operator==(const PreviousIo&) const = default;
  };
  struct DatabaseClosed {
    bool operator==(const DatabaseClosed&) const = default;
  };
  struct LockPoisoned {
    SourcePosition position;
    bool operator==(const LockPoisoned&) const = default;
  };
  using Value = std::variant<Corrupted, ValueTooLarge, Io, PreviousIo, DatabaseClosed, LockPoisoned>;

  StorageError() : value_(Corrupted{}) {}
  template <class Case,
            std::enable_if_t<
                std::is_constructible_v<Value, Case&&> && !std::is_same_v<std::decay_t<Case>, StorageError>, int> = 0>
  StorageError(Case&& c) : value_(std::forward<Case>(c)) {}

  static StorageError corrupted(std::string message) { return Corrupted{std::move(message)}; }
  static StorageError io(IoError e) { return Io{std::move(e)}; }

  const Value& value() const { return value_; }

  // The display text, for example "DB corrupted: Both commit slots are corrupted".
  std::string to_string() const;

  bool operator==(const StorageError&) const = default;

 private:
  Value value_;
};

class TransactionError;

// The error of creating or opening a database.
class DatabaseError : public ErrorCases<DatabaseError> {
 public:
  struct AlreadyOpen {
    bool operator==(const AlreadyOpen&) const = default;
  };
  struct RepairAborted {
    bool operator==(const RepairAborted&) const = default;
  };
  struct UpgradeRequired {
    uint8_t version;  // the format version found in the file
    bool operator==(const UpgradeRequired&) const = default;
  };
  struct Storage {
    StorageError error;
    bool operator==(const Storage&) const = default;
  };
  using Value = std::variant<AlreadyOpen, RepairAborted, UpgradeRequired, Storage>;

  DatabaseError() : value_(AlreadyOpen{}) {}
  template <class Case, std::enable_if_t<std::is_constructible_v<Value, Case&&> &&
                                             !std::is_same_v<std::decay_t<Case>, StorageError> &&
                                             !std::is_same_v<std::decay_t<Case>, DatabaseError>,
                                         int> = 0>
  DatabaseError(Case&& c) : value_(std::forward<Case>(c)) {}
  // Wrapping: a StorageError becomes the Storage case unchanged.
  DatabaseError(StorageError e) : value_(Storage{std::move(e)}) {}

  const Value& value() const { return value_; }

  // The display text; the Storage case shows the wrapped error's text alone.
  std::string to_string() const;

  // TransactionError::Storage becomes the Storage case with the same error. Requires: not StillInUse
  // (which has no counterpart; the program stops).
  static DatabaseError from_transaction_error(TransactionError e);

  bool operator==(const DatabaseError&) const = default;

 private:
  Value value_;
};

// The file format version this engine writes and reads.
inline constexpr uint8_t FILE_FORMAT_VERSION = 3;

// The value-size limit of a table, in GiB.
inline constexpr uint64_t MAX_VALUE_GIB = 3;

// --- errors of tables and transactions ------------------------------------------------------------------

class ReadTransaction;

// The error of beginning a transaction.
class TransactionError : public ErrorCases<TransactionError> {
 public:
  struct Storage {
    StorageError error;
    bool operator==(const Storage&) const = default;
  };
  // The read transaction that is still in use, handed back to the caller.
  struct StillInUse {
    std::shared_ptr<ReadTransaction> transaction;
    bool operator==(const StillInUse&) const = default;
  };
  using Value = std::variant<Storage, StillInUse>;

  TransactionError() : value_(Storage{}) {}
  TransactionError(StillInUse c) : value_(std::move(c)) {}
  TransactionError(Storage c) : value_(std::move(c)) {}
  // Wrapping: a StorageError becomes the Storage case unchanged.
  TransactionError(StorageError e) : value_(Storage{std::move(e)}) {}

  const Value& value() const { return value_; }

  // "Transaction still in use", or the wrapped error's text alone.
  std::string to_string() const;

  bool operator==(const TransactionError&) const = default;

 private:
  Value value_;
};

// The error of opening or looking up a table.
class TableError : public ErrorCases<TableError> {
 public:
  // The types stored in the table's definition.
  struct TypeMismatch {
    std::string table;
    TypeName key_type;
    TypeName value_type;
    bool operator==(const TypeMismatch&) const = default;
  };
  struct IsMultimap {
    std::string table;
    bool operator==(const IsMultimap&) const = default;
  };
  struct IsNotMultimap {
    std::string table;
    bool operator==(const IsNotMultimap&) const = default;
  };
  // The type concerned, with the width and alignment stored for it.
  struct DefinitionChanged {
    TypeName name;
    std::optional<uint64_t> width;
    uint64_t alignment = 0;
    bool operator==(const DefinitionChanged&) const = default;
  };
  struct DoesNotExist {
    std::string table;
    bool operator==(const DoesNotExist&) const = default;
  };
  struct AlreadyExists {
    std::string table;
    bool operator==(const AlreadyExists&) const = default;
  };
  // The table and where the open that holds it was made.
  struct AlreadyOpen {
    std::string table;
    SourcePosition opened_at;
    bool operator==(const AlreadyOpen&) const = default;
  };
  struct Storage {
    StorageError error;
    bool operator==(const Storage&) const = default;
  };
  // A table name that is not UTF-8 text, refused before anything is read or written: the directory holds
  // only names that decode.
  struct NameNotUtf8 {
    std::string table;  // the refused bytes
    bool operator==(const NameNotUtf8&) const = default;
  };
  using Value = std::variant<TypeMismatch, IsMultimap, IsNotMultimap, DefinitionChanged, DoesNotExist, AlreadyExists,
                             AlreadyOpen, Storage, NameNotUtf8>;

  TableError() : value_(Storage{}) {}
  template <class Case, std::enable_if_t<std::is_constructible_v<Value, Case&&> &&
                                             !std::is_same_v<std::decay_t<Case>, StorageError> &&
                                             !std::is_same_v<std::decay_t<Case>, TableError>,
                                         int> = 0>
  TableError(Case&& c) : value_(std::forward<Case>(c)) {}
  // Wrapping: a StorageError becomes the Storage case unchanged.
  TableError(StorageError e) : value_(Storage{std::move(e)}) {}

  const Value& value() const { return value_; }

  std::string to_string() const;

  // The Storage case gives its StorageError; every other case StorageError::Corrupted with the text
  // "{context}: {this error's text}".
  StorageError into_storage_error(std::string_view context) &&;

  bool operator==(const TableError&) const = default;

 private:
  Value value_;
};

// The refusal to lower a write transaction's durability.
class DurabilityError {
 public:
  struct SavepointModified {
    bool operator==(const SavepointModified&) const = default;
  };

  DurabilityError() = default;
  DurabilityError(SavepointModified) {}

  // "Persistent savepoint modified. Cannot reduce transaction durability"
  std::string to_string() const;

  bool operator==(const DurabilityError&) const = default;
};

// The error of the persistent-savepoint operations of a write transaction.
class SavepointError : public ErrorCases<SavepointError> {
 public:
  // No persistent savepoint has the id, or the transaction's durability forbids the operation.
  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };
  struct Storage {
    StorageError error;
    bool operator==(const Storage&) const = default;
  };
  using Value = std::variant<Invalid, Storage>;

  SavepointError() : value_(Invalid{}) {}
  SavepointError(Invalid c) : value_(c) {}
  SavepointError(StorageError e) : value_(Storage{std::move(e)}) {}

  const Value& value() const { return value_; }

  bool operator==(const SavepointError&) const = default;

 private:
  Value value_;
};

}  // namespace tolv
