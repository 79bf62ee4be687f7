#include "ipc_stream_writer.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include <arrow/array.h>
#include <arrow/io/interfaces.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/options.h>
#include <arrow/ipc/writer.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "arrow_status.h"
#include "bit_equality.h"
#include "flat_layout.h"
#include "ipc_type_equality.h"

namespace tolvane {

namespace {

constexpr const char* kInvalidSchema = "invalid Arrow IPC schema: ";
constexpr const char* kWriteFailed = "Arrow IPC write failed: ";

arrow::ipc::IpcWriteOptions write_options() {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.write_legacy_ipc_format = false;
  options.alignment = 64;
  options.codec = nullptr;
  options.use_threads = false;
  return options;
}

// True when `type` holds a dictionary anywhere inside it. The entries of
// such a dictionary are never written as a delta, as Arrow's reader cannot
// join them.
bool holds_dictionary(const arrow::DataType& type) {
  const arrow::DataType& storage = storage_of(type);
  if (storage.id() == arrow::Type::DICTIONARY) return true;
  for (const auto& field : storage.fields()) {
    if (holds_dictionary(*field->type())) return true;
  }
  return false;
}

// True when `batch` may be written under `schema` in place of its own:
// types equal but for names and metadata, or recorded alike by a stream
// (an extension and its storage type, dictionaries of either ordering).
bool same_shape(const arrow::Schema& schema, const arrow::Schema& batch_schema) {
  if (schema.num_fields() != batch_schema.num_fields()) return false;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& type = schema.field(i)->type();
    const auto& batch_type = batch_schema.field(i)->type();
    if (!type->Equals(*batch_type, false) && !same_ipc_type(type, batch_type)) return false;
  }
  return true;
}

// How a dictionary is written after `last`, the one written before under
// its id (null for none): not at all, whole, or its entries from `delta_start` on.
struct DictionaryWrite {
  bool needed = true;
  int64_t delta_start = 0;
};

DictionaryWrite dictionary_write(const std::shared_ptr<arrow::Array>& last,
                                 const arrow::Array& dictionary) {
  if (!last) return {};
  if (last->data() == dictionary.data()) return {false, 0};
  if (last->length() == dictionary.length() && same_bits(*last, dictionary)) return {false, 0};
  if (dictionary.length() > last->length() && !holds_dictionary(*dictionary.type()) &&
      starts_with_bits(dictionary, *last)) {
    return {true, last->length()};
  }
  return {};
}

}  // namespace

struct IpcStreamWriter::State {
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<arrow::io::OutputStream> sink;
  arrow::ipc::IpcWriteOptions options = write_options();
  arrow::ipc::DictionaryFieldMapper mapper;
  // The dictionary written last under each id.
  std::unordered_map<int64_t, std::shared_ptr<arrow::Array>> written;

  arrow::Status write_payload(const arrow::ipc::IpcPayload& payload) {
    int32_t metadata_length = 0;
    return arrow::ipc::WriteIpcPayload(payload, options, sink.get(), &metadata_length);
  }

  // Writes the schema message.
  arrow::Status write_schema() {
    arrow::ipc::IpcPayload payload;
    ARROW_RETURN_NOT_OK(arrow::ipc::GetSchemaPayload(*schema, options, mapper, &payload));
    return write_payload(payload);
  }

  arrow::Status write_dictionaries(const arrow::RecordBatch& batch) {
    ARROW_ASSIGN_OR_RAISE(arrow::ipc::DictionaryVector dictionaries,
                          arrow::ipc::CollectDictionaries(batch, mapper));
    for (const auto& [id, dictionary] : dictionaries) {
      std::shared_ptr<arrow::Array>& last = written[id];
      const DictionaryWrite how = dictionary_write(last, *dictionary);
      if (!how.needed) continue;
      arrow::ipc::IpcPayload payload;
      if (how.delta_start > 0) {
        ARROW_RETURN_NOT_OK(arrow::ipc::GetDictionaryPayload(
            id, true, dictionary->Slice(how.delta_start), options, &payload));
      } else {
        ARROW_RETURN_NOT_OK(arrow::ipc::GetDictionaryPayload(id, dictionary, options, &payload));
      }
      ARROW_RETURN_NOT_OK(write_payload(payload));
      last = dictionary;
    }
    return arrow::Status::OK();
  }

  arrow::Status write(const arrow::RecordBatch& batch) {
    if (!batch.schema()->Equals(*schema, false)) {
      return arrow::Status::Invalid("Tried to write record batch with different schema");
    }
    ARROW_RETURN_NOT_OK(write_dictionaries(batch));
    arrow::ipc::IpcPayload payload;
    ARROW_RETURN_NOT_OK(arrow::ipc::GetRecordBatchPayload(batch, options, &payload));
    return write_payload(payload);
  }

  arrow::Status close() {
    // The end-of-stream marker: a continuation token, then a metadata
    // length of zero.
    constexpr uint8_t kEndOfStream[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    return sink->Write(kEndOfStream, sizeof(kEndOfStream));
  }
};

IpcStreamWriter::IpcStreamWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IpcStreamWriter::IpcStreamWriter(IpcStreamWriter&&) noexcept = default;
IpcStreamWriter& IpcStreamWriter::operator=(IpcStreamWriter&&) noexcept = default;
IpcStreamWriter::~IpcStreamWriter() = default;

Result<IpcStreamWriter> IpcStreamWriter::open(std::shared_ptr<arrow::Schema> schema,
                                              std::shared_ptr<arrow::io::OutputStream> sink) {
  auto state = std::make_unique<State>();
  TVN_RETURN_IF_ERROR(from_arrow(state->mapper.AddSchemaFields(*schema), code::kStoredData,
                                 kInvalidSchema));
  state->schema = std::move(schema);
  state->sink = std::move(sink);
  TVN_RETURN_IF_ERROR(from_arrow(state->write_schema(), code::kStoredData, kInvalidSchema));
  return IpcStreamWriter(std::move(state));
}

Status IpcStreamWriter::write(const std::shared_ptr<arrow::RecordBatch>& batch) {
  const auto& schema = state_->schema;
  if (batch->schema() == schema || batch->schema()->Equals(*schema, false) ||
      !same_shape(*schema, *batch->schema())) {
    return from_arrow(state_->write(*batch), code::kStoredData, kWriteFailed);
  }
  std::shared_ptr<arrow::RecordBatch> rebound = relabel_batch(schema, *batch);
  return from_arrow(state_->write(*rebound), code::kStoredData, kWriteFailed);
}

Status IpcStreamWriter::close() {
  return from_arrow(state_->close(), code::kStoredData, kWriteFailed);
}

}  // namespace tolvane
