#include "exec/node_scan.h"

#include <arrow/buffer.h>

#include "bundle.h"
#include "column_segment.h"
#include "exec/batch_cursor.h"
#include "exec/plan_fields.h"
#include "ipc_stream.h"
#include "storage/snapshot.h"
#include "storage/store.h"

namespace tolvane::exec {

namespace {

// A scan without a snapshot reports the chunk streams it cannot read as
// its own run-time failures, in words of its own.
constexpr IpcReadWording kScanWording{code::kExecRun, "invalid NodeScan Arrow stream: ",
                                      "invalid NodeScan batch: "};

// Source over every chunk of one node store. Plan field: the store as
// opened when the plan was built. Run state: the loaded batches.
class NodeScan final : public Operator {
 public:
  explicit NodeScan(Store store) : store_(std::move(store)) {}

  Status open(const ExecContext& ctx) override {
    cursor_.discard_batches();
    if (ctx.snapshot_lsn) {
      TVN_RETURN_IF_ERROR(load_visible(*ctx.snapshot_lsn));
    } else {
      TVN_RETURN_IF_ERROR(load_all());
    }
    cursor_.open();
    return ok_status();
  }

  NextBatch next_batch() override { return cursor_.next(); }

  Status close() override {
    cursor_.discard_batches();
    cursor_.close();
    return ok_status();
  }

 private:
  Result<std::shared_ptr<arrow::Buffer>> chunk_payload(const ChunkRef& chunk) const {
    TVN_ASSIGN_OR_RETURN(std::string path, chunk_file_path(store_.dir, chunk));
    return read_segment_payload(path);
  }

  // Every chunk is read before any is decoded, as a scan hands them over.
  Status load_all() {
    std::vector<std::shared_ptr<arrow::Buffer>> payloads;
    payloads.reserve(store_.manifest.chunks.size());
    for (const ChunkRef& chunk : store_.manifest.chunks) {
      TVN_ASSIGN_OR_RETURN(auto payload, chunk_payload(chunk));
      payloads.push_back(std::move(payload));
    }
    for (auto& payload : payloads) {
      TVN_ASSIGN_OR_RETURN(IpcBatchReader reader,
                           IpcBatchReader::open(std::move(payload), kScanWording));
      TVN_RETURN_IF_ERROR(load(reader));
    }
    return ok_status();
  }

  // Chunk by chunk, each reduced to the rows visible at the snapshot. The
  // filtered batches are kept as they are instead of being encoded into a
  // stream and decoded again: the batches are the same.
  Status load_visible(uint64_t snapshot) {
    for (const ChunkRef& chunk : store_.manifest.chunks) {
      TVN_ASSIGN_OR_RETURN(auto payload, chunk_payload(chunk));
      TVN_ASSIGN_OR_RETURN(IpcBatchReader reader, IpcBatchReader::open(std::move(payload)));
      auto keep_visible = [snapshot](std::shared_ptr<arrow::RecordBatch> batch) {
        return filter_batch_by_snapshot(std::move(batch), snapshot);
      };
      TVN_RETURN_IF_ERROR(load(reader, keep_visible));
    }
    return ok_status();
  }

  // Every batch of `reader`, through `keep`; the batches read before a
  // failure stay loaded.
  Status load(IpcBatchReader& reader, const IpcBatchReader::KeepBatch& keep = nullptr) {
    RecordBatches batches;
    Status read = reader.read_all(batches, keep);
    for (auto& batch : batches) cursor_.append(std::move(batch));
    return read;
  }

  const Store store_;
  BatchCursor cursor_;
};

}  // namespace

Result<std::unique_ptr<Operator>> build_node_scan(const json::Value& plan,
                                                  std::string_view bundle_path) {
  std::string root;
  {
    TVN_ASSIGN_OR_RETURN(Bundle bundle, Bundle::open(bundle_path));
    root = bundle.root();
  }
  TVN_ASSIGN_OR_RETURN(std::string class_iri, required_str_field(plan, "class_iri"));
  TVN_ASSIGN_OR_RETURN(std::string local_name, required_str_field(plan, "local_name"));
  TVN_ASSIGN_OR_RETURN(Store store, open_store(kNodeStore, root, class_iri, local_name, false));
  return std::unique_ptr<Operator>(std::make_unique<NodeScan>(std::move(store)));
}

}  // namespace tolvane::exec
