// What decoding a stream costs beyond the stream itself: misaligned message
// bodies are copied once, and a dictionary grown by deltas is held once.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <arrow/array/array_dict.h>
#include <arrow/array/util.h>
#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/reader.h>
#include <arrow/type_traits.h>

#include "ipc_dictionary_sharing.h"
#include "ipc_fixtures.h"
#include "ipc_stream.h"
#include "little_endian.h"
#include "storage/append_memory.h"

namespace tolvane {
namespace {

using testing::arrow_stream;
using testing::as_bytes;
using testing::people_batch;

// `stream` with one byte added after the metadata of every message but the
// schema, so that each body starts one byte past an aligned address. The
// IPC format asks for padding there but Arrow does not check it.
std::string with_misaligned_bodies(const std::string& stream) {
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(stream));
  auto reader = arrow::ipc::MessageReader::Open(input);
  std::string out;
  auto put_u32 = [&out](uint32_t value) {
    uint8_t bytes[4];
    store_le32(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), 4);
  };
  for (;;) {
    auto message = reader->ReadNextMessage().ValueOrDie();
    if (!message) break;
    const bool shift = message->type() != arrow::ipc::MessageType::SCHEMA;
    const auto& metadata = *message->metadata();
    put_u32(0xFFFFFFFFu);
    put_u32(static_cast<uint32_t>(metadata.size() + (shift ? 1 : 0)));
    out += metadata.ToString();
    if (shift) out.push_back('\0');
    if (message->body()) out += message->body()->ToString();
  }
  put_u32(0xFFFFFFFFu);
  put_u32(0);
  return out;
}

// Every batch of `stream` as Arrow's own reader gives it.
RecordBatches arrow_read(const std::string& stream) {
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(stream));
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(input).ValueOrDie();
  return reader->ToRecordBatches().ValueOrDie();
}

void expect_same_batches(const RecordBatches& got, const RecordBatches& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i]->Equals(*expected[i])) << "batch " << i;
  }
}

// Copying a body to aligned memory aligns every buffer in it only because
// no Arrow type asks more than 8 bytes of any buffer and buffer offsets in
// a body are multiples of 8. Should Arrow ever ask more, this fails first.
TEST(IpcStreamCost, NoBufferNeedsMoreThanEightByteAlignment) {
  for (int id = 0; id < arrow::Type::MAX_ID; ++id) {
    const auto type = static_cast<arrow::Type::type>(id);
    if (type == arrow::Type::DICTIONARY || type == arrow::Type::EXTENSION) continue;
    for (int buffer = 0; buffer < 4; ++buffer) {
      EXPECT_LE(arrow::RequiredValueAlignmentForBuffer(type, buffer), 8) << id << " " << buffer;
    }
  }
}

TEST(IpcStreamCost, MisalignedBodyIsCopiedOnceAndReadsTheSame) {
  RecordBatches batches{people_batch({1, 2, 3}), people_batch({4, 5})};
  std::string aligned = arrow_stream(batches);
  std::string misaligned = with_misaligned_bodies(aligned);

  auto plain = decode_ipc_stream(as_bytes(aligned));
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(plain->copied_bytes, 0u);

  auto shifted = decode_ipc_stream(as_bytes(misaligned));
  ASSERT_TRUE(shifted.ok()) << shifted.error().to_string();
  expect_same_batches(shifted->batches, batches);
  uint64_t bodies = 0;
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(misaligned));
  auto messages = arrow::ipc::MessageReader::Open(input);
  while (auto message = messages->ReadNextMessage().ValueOrDie()) {
    if (message->body()) bodies += static_cast<uint64_t>(message->body()->size());
  }
  EXPECT_EQ(shifted->copied_bytes, bodies);

  // Both columns of a batch point into one aligned copy of its body.
  const auto& batch = *shifted->batches[0];
  const uint8_t* ids = batch.column(0)->data()->buffers[1]->data();
  const uint8_t* names = batch.column(1)->data()->buffers[2]->data();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ids) % 8, 0u);
  EXPECT_LT(names - ids, 256);
  EXPECT_GT(names - ids, 0);
}

std::shared_ptr<arrow::Array> words(int64_t count) {
  arrow::StringBuilder builder;
  for (int64_t i = 0; i < count; ++i) (void)builder.Append("word" + std::to_string(i));
  return builder.Finish().ValueOrDie();
}

// One row a batch, each batch's dictionary extending the previous one by
// `growth` entries (the last of which the row refers to).
RecordBatches growing_dictionary_batches(int count, int64_t growth) {
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto schema = arrow::schema({arrow::field("word", type)});
  auto all_words = words(count * growth);
  RecordBatches batches;
  for (int i = 0; i < count; ++i) {
    const int64_t length = (i + 1) * growth;
    arrow::Int32Builder index;
    (void)index.Append(static_cast<int32_t>(length - 1));
    auto coded = arrow::DictionaryArray::FromArrays(type, index.Finish().ValueOrDie(),
                                                    all_words->Slice(0, length))
                     .ValueOrDie();
    batches.push_back(arrow::RecordBatch::Make(schema, 1, {coded}));
  }
  return batches;
}

std::string delta_stream(const RecordBatches& batches) {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.emit_dictionary_deltas = true;
  return arrow_stream(batches, nullptr, options);
}

const arrow::ArrayData& dictionary_of(const arrow::RecordBatch& batch, int column) {
  return *batch.column_data(column)->dictionary;
}

TEST(IpcStreamCost, DeltaBatchesShareCopiesThatGrowByDoubling) {
  RecordBatches batches = growing_dictionary_batches(40, 100);
  std::string stream = delta_stream(batches);
  auto decoded = decode_ipc_stream(as_bytes(stream));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  expect_same_batches(decoded->batches, arrow_read(stream));

  // Each batch has its own length of entries, all from one copy (grown by
  // doubling, the batches moved onto each larger one): about twice the
  // last dictionary, not forty dictionaries.
  std::set<const arrow::Buffer*> copies;
  int64_t copied = 0;
  for (size_t i = 0; i < decoded->batches.size(); ++i) {
    const auto& dictionary = dictionary_of(*decoded->batches[i], 0);
    EXPECT_EQ(dictionary.length, static_cast<int64_t>(100 * (i + 1)));
    if (copies.insert(dictionary.buffers[2].get()).second) copied += dictionary.buffers[2]->size();
  }
  const int64_t last = dictionary_of(*decoded->batches.back(), 0).GetValues<int32_t>(1)[4000];
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_LE(copied, 2 * last);
  EXPECT_EQ(decoded->copied_bytes > 0, true);

  // Written again, the dictionary grows by deltas as it came.
  auto encoded = encode_ipc_stream(decoded->batches);
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
  EXPECT_LT(encoded.value()->size(), static_cast<int64_t>(stream.size()) * 3 / 2);
  expect_same_batches(arrow_read(encoded.value()->ToString()), batches);

  // The memory an append reckons holds each copy once.
  const uint64_t one = append_peak_bytes({decoded->batches.back()});
  EXPECT_LT(append_peak_bytes(decoded->batches), 4 * one + 40 * 1024);
}

TEST(IpcStreamCost, ReplacementsAndSeveralDictionariesReadAsArrowReadsThem) {
  RecordBatches first = growing_dictionary_batches(5, 3);
  RecordBatches second = growing_dictionary_batches(4, 7);  // replaces the first's dictionary
  RecordBatches batches = first;
  batches.insert(batches.end(), second.begin(), second.end());
  std::string stream = delta_stream(batches);
  auto decoded = decode_ipc_stream(as_bytes(stream));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  expect_same_batches(decoded->batches, arrow_read(stream));

  // Two dictionary columns growing at different paces.
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto schema = arrow::schema({arrow::field("a", type), arrow::field("b", type)});
  RecordBatches pairs;
  for (int i = 0; i < 6; ++i) {
    pairs.push_back(arrow::RecordBatch::Make(
        schema, 1,
        {growing_dictionary_batches(i + 1, 2).back()->column(0),
         growing_dictionary_batches(i / 2 + 1, 5).back()->column(0)}));
  }
  std::string two = delta_stream(pairs);
  auto both = decode_ipc_stream(as_bytes(two));
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  expect_same_batches(both->batches, arrow_read(two));
  expect_same_batches(both->batches, pairs);
}

// A batch's indices are checked against its dictionary as it stands at its
// place in the stream, not against entries that later deltas bring.
TEST(IpcStreamCost, AnIndexIntoALaterDeltaIsRefused) {
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto schema = arrow::schema({arrow::field("word", type)});
  auto all_words = words(10);
  auto batch_of = [&](int32_t index, int64_t length) {
    arrow::Int32Builder indices;
    (void)indices.Append(index);
    auto coded = std::make_shared<arrow::DictionaryArray>(type, indices.Finish().ValueOrDie(),
                                                          all_words->Slice(0, length));
    return arrow::RecordBatch::Make(schema, 1, {coded});
  };
  std::string stream = delta_stream({batch_of(1, 3), batch_of(7, 10), batch_of(9, 10)});
  ASSERT_FALSE(stream.empty());
  ASSERT_TRUE(decode_ipc_stream(as_bytes(stream)).ok());

  std::string early = delta_stream({batch_of(7, 3), batch_of(7, 10)});
  auto decoded = decode_ipc_stream(as_bytes(early));
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message().find("invalid Arrow IPC batch: "), std::string::npos)
      << decoded.error().message();
}

int whole_checks = 0;
int stand_in_checks = 0;

// Full validation that counts the batches it sees whole and those whose
// dictionary is stood in for by a null array.
arrow::Status counting_validation(const arrow::RecordBatch& batch) {
  const auto& dictionary = batch.column_data(0)->dictionary;
  (dictionary->type->id() == arrow::Type::NA ? stand_in_checks : whole_checks) += 1;
  return batch.ValidateFull();
}

// Reads `stream` with Arrow's reader and the engine's dictionary checks,
// with counting_validation; the first failure's text, or "" when all pass.
std::string read_counting(const std::string& stream) {
  whole_checks = stand_in_checks = 0;
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(stream));
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(input).ValueOrDie();
  StreamDictionaries dictionaries;
  for (;;) {
    auto batch = reader->Next().ValueOrDie();
    if (!batch) return "";
    auto status = dictionaries.validate(*batch, counting_validation);
    if (!status.ok()) return status.ToString();
    batch = dictionaries.share(batch, 0).ValueOrDie();
  }
}

// Dictionary entries are checked once, as they first appear: each batch is
// checked with a stand-in of its dictionary's length. An invalid entry that
// a delta brings is still refused, in the words that checking the batch as
// it is gives.
TEST(IpcStreamCost, DictionaryEntriesAreCheckedOnceAndBadOnesStillRefused) {
  std::string stream = delta_stream(growing_dictionary_batches(20, 50));
  EXPECT_EQ(read_counting(stream), "");
  EXPECT_EQ(stand_in_checks, 20);
  EXPECT_EQ(whole_checks, 0);

  // The seventh batch refers past its dictionary's entries.
  RecordBatches batches = growing_dictionary_batches(20, 50);
  auto type = batches[6]->schema()->field(0)->type();
  arrow::Int32Builder index;
  ASSERT_TRUE(index.Append(350).ok());
  auto coded = std::make_shared<arrow::DictionaryArray>(
      type, index.Finish().ValueOrDie(),
      std::static_pointer_cast<arrow::DictionaryArray>(batches[6]->column(0))->dictionary());
  batches[6] = arrow::RecordBatch::Make(batches[6]->schema(), 1, {coded});
  std::string bad = delta_stream(batches);
  const std::string arrow_words = arrow_read(bad)[6]->ValidateFull().ToString();
  ASSERT_NE(arrow_words, "OK");
  EXPECT_EQ(read_counting(bad), arrow_words);
  EXPECT_EQ(whole_checks, 1);

  auto decoded = decode_ipc_stream(as_bytes(bad));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(), "invalid Arrow IPC batch: " + arrow_words);
}

// Entries that fail their own check are refused as checking the batch
// whole refuses them.
TEST(IpcStreamCost, ABadEntryOfADictionaryIsRefusedInArrowsWords) {
  RecordBatches batches = growing_dictionary_batches(1, 5);
  batches.push_back(batches.front());  // the same dictionary, not checked again
  std::string stream = delta_stream(batches);
  size_t at = stream.find("word2");
  ASSERT_NE(at, std::string::npos);
  stream[at + 4] = static_cast<char>(0xC3);
  const std::string arrow_words = arrow_read(stream)[0]->ValidateFull().ToString();
  ASSERT_NE(arrow_words, "OK");
  EXPECT_EQ(read_counting(stream), arrow_words);

  // A dictionary that declares a null its validity bitmap does not hold.
  auto entries = words(5)->data()->Copy();
  entries->buffers[0] = arrow::AllocateBitmap(5).ValueOrDie();
  std::memset(entries->buffers[0]->mutable_data(), 0xFF, 1);
  entries->null_count = 1;
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  arrow::Int32Builder index;
  ASSERT_TRUE(index.Append(0).ok());
  auto coded = std::make_shared<arrow::DictionaryArray>(type, index.Finish().ValueOrDie(),
                                                        arrow::MakeArray(entries));
  auto miscounted = arrow::RecordBatch::Make(arrow::schema({arrow::field("word", type)}), 1, {coded});
  std::string declared = arrow_stream({miscounted});
  const std::string miscount_words = arrow_read(declared)[0]->ValidateFull().ToString();
  ASSERT_NE(miscount_words, "OK");
  EXPECT_EQ(read_counting(declared), miscount_words);
}

// A message that cannot be read is reported where it stands: the batches
// before it come first, though the deltas after them were read ahead.
TEST(IpcStreamCost, AFailureAfterDeltasComesWhereTheStreamHasIt) {
  std::string stream = delta_stream(growing_dictionary_batches(6, 10));
  std::string cut = stream.substr(0, stream.size() * 3 / 4);
  auto reader = IpcBatchReader::open(arrow::Buffer::FromString(cut));
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();

  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(cut));
  auto arrow_reader = arrow::ipc::RecordBatchStreamReader::Open(input).ValueOrDie();
  int arrow_batches = 0;
  std::string arrow_error;
  for (;;) {
    auto next = arrow_reader->Next();
    if (!next.ok()) {
      arrow_error = next.status().message();
      break;
    }
    if (!*next) break;
    ++arrow_batches;
  }
  ASSERT_FALSE(arrow_error.empty());
  ASSERT_GT(arrow_batches, 0);

  int ours = 0;
  for (;;) {
    auto next = reader->next();
    if (!next.ok()) {
      EXPECT_NE(next.error().message().find(arrow_error), std::string::npos)
          << next.error().message();
      break;
    }
    ASSERT_TRUE(*next) << "the stream's failure was not reported";
    ++ours;
  }
  EXPECT_EQ(ours, arrow_batches);
}

}  // namespace
}  // namespace tolvane
