// The engine's error values: every case with its exact display text, and the conversions between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/poison_mutex.h"

namespace tolv {
namespace {

// Pins the wording of the engine's errors and what survives when one error type is turned into
// another. Most texts are checked through a single table of pairs, each pairing a rendered error
// with its literal. The remaining tests cover conversions: a storage error wrapped in a database,
// transaction or table error must come back out equal, while a table error of its own kind becomes
// a corruption error that carries the context and the old text.
struct TextCase {
  std::string text;
  std::string want;
};

TEST(EngineErrors, DisplayTexts) {
  // Rendered directly and also inside a database and a transaction error; the text is the same
  // each time, so wrapping adds no prefix.
  const StorageError io = StorageError::io(IoError{IoError::Kind::Os, 5, "Input/output error"});
  const StorageError corrupted = StorageError::corrupted("Both commit slots are corrupted");
  const TypeName bytes = TypeName::internal("&[u8]");
  // 3221225473 is 3 * 1024^3 + 1, the first length above 3 GiB. In the upgrade text the error
  // supplies only the found version, 2. An absent width prints as None and a present one as
  // Some(5), so the two DefinitionChanged entries cover both forms.
  const std::vector<TextCase> cases = {
      {corrupted.to_string(), "DB corrupted: Both commit slots are corrupted"},
      {StorageError(StorageError::ValueTooLarge{3221225473}).to_string(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {io.to_string(), "I/O error: Input/output error"},
      {StorageError::io(IoError::invalid_data()).to_string(), "I/O error: invalid data"},
      {StorageError(StorageError::PreviousIo{}).to_string(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {StorageError(StorageError::DatabaseClosed{}).to_string(), "Database has been closed"},
      {StorageError(StorageError::LockPoisoned{SourcePosition{"tolv/src/x.cpp", 12, 7}}).to_string(),
       "Poisoned internal lock: tolv/src/x.cpp:12:7"},
      {DatabaseError(DatabaseError::AlreadyOpen{}).to_string(), "Database already open. Cannot acquire lock."},
      {DatabaseError(DatabaseError::RepairAborted{}).to_string(), "Database repair aborted."},
      {DatabaseError(DatabaseError::UpgradeRequired{2}).to_string(),
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {DatabaseError(io).to_string(), "I/O error: Input/output error"},
      {TransactionError(io).to_string(), "I/O error: Input/output error"},
      {TransactionError(TransactionError::StillInUse{}).to_string(), "Transaction still in use"},
      {TableError(TableError::TypeMismatch{"headers", TypeName::fixed_bytes(32), bytes}).to_string(),
       "headers is of type Table<[u8;32], &[u8]>"},
      {TableError(TableError::IsMultimap{"coins"}).to_string(), "coins is a multimap table"},
      {TableError(TableError::IsNotMultimap{"coins"}).to_string(), "coins is not a multimap table"},
      {TableError(TableError::DefinitionChanged{bytes, std::nullopt, 1}).to_string(),
       "Current definition of &[u8] does not match stored definition (width=None, alignment=1)"},
      {TableError(TableError::DefinitionChanged{TypeName::fixed_bytes(5), 5, 1}).to_string(),
       "Current definition of [u8;5] does not match stored definition (width=Some(5), alignment=1)"},
      {TableError(TableError::DoesNotExist{"headers"}).to_string(), "Table 'headers' does not exist"},
      {TableError(TableError::AlreadyExists{"meta"}).to_string(), "Table 'meta' already exists"},
      {TableError(TableError::AlreadyOpen{"meta", SourcePosition{"src/chain.cpp", 40, 9}}).to_string(),
       "Table 'meta' already opened at: src/chain.cpp:40:9"},
      {TableError(corrupted).to_string(), "DB corrupted: Both commit slots are corrupted"},
      {DurabilityError(DurabilityError::SavepointModified{}).to_string(),
       "Persistent savepoint modified. Cannot reduce transaction durability"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists every text that differs.
  for (const TextCase& c : cases) EXPECT_EQ(c.text, c.want);
}

// The position recorded is the one inside the mutex source, not the caller's. The two calls stand
// on different lines, so they could not be equal if the caller's position were captured.
TEST(EngineErrors, LockPoisonedCarriesOnePosition) {
  const StorageError a = lock_poisoned_error();
  const StorageError b = lock_poisoned_error();
  EXPECT_EQ(a, b);
  // rfind with start 0 can only match at the beginning, which makes this a prefix test. Line and
  // column are left open, so edits to that source do not break it.
  EXPECT_EQ(a.to_string().rfind("Poisoned internal lock: tolv/src/poison_mutex.cpp:", 0), 0u);
}

// Shows both branches of the conversion. A table error of its own kind becomes Corrupted with the
// message "context: text", and rendering that adds "DB corrupted: " in front.
TEST(EngineErrors, IntoStorageError) {
  EXPECT_EQ(TableError(TableError::DoesNotExist{"headers"}).into_storage_error("Internal corruption"),
            StorageError::corrupted("Internal corruption: Table 'headers' does not exist"));
  EXPECT_EQ(TableError(TableError::DoesNotExist{"headers"}).into_storage_error("Internal corruption").to_string(),
            "DB corrupted: Internal corruption: Table 'headers' does not exist");
  const StorageError wrapped(StorageError::PreviousIo{});
  // An error that already wraps a storage error is handed back unchanged and the context is
  // dropped, so the original cause, here PreviousIo, is not turned into corruption.
  for (const char* context : {"Unexpected TableError", "Internal corruption", ""}) {
    EXPECT_EQ(TableError(wrapped).into_storage_error(context), wrapped);
  }
}

TEST(EngineErrors, WrappingKeepsTheStorageError) {
  const StorageError e = StorageError::corrupted("x");
  EXPECT_EQ(*DatabaseError(e).storage(), e);
  EXPECT_EQ(*TransactionError(e).storage(), e);
  // The storage error is taken out and wrapped once; the transaction error does not stay as a
  // layer in between.
  EXPECT_EQ(DatabaseError::from_transaction_error(TransactionError(e)), DatabaseError(e));
}

// StillInUse has no counterpart among the database errors, and converting it ends the process.
// Callers must therefore handle that case before converting. EXPECT_DEATH runs the statement in a
// child process and matches the message against its error output.
TEST(EngineErrorsDeathTest, StillInUseHasNoDatabaseError) {
  EXPECT_DEATH((void)DatabaseError::from_transaction_error(TransactionError(TransactionError::StillInUse{})),
               "transaction still in use");
}

}  // namespace
}  // namespace tolv
