#pragma once
// The few parts of ONNX Runtime's C interface that the detector uses, declared by this project
// and bound at run time with dlopen: a machine without the runtime gets an ordinary error when
// the detector is loaded, and the program goes on without detector.
//
// Where the library is looked for: $VELUNOR_ORT_LIBRARY when set, else the path built in at
// compile time (the setup script's cache) when that file exists, else "libonnxruntime.so.1"
// through the system loader's search.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"

namespace velunor::scan::ort {

// Opaque objects of the runtime; only pointers to them are ever held.
struct Env;
struct Status;
struct SessionOptions;
struct Session;
struct RunOptions;
struct Value;
struct MemoryInfo;
struct TensorTypeAndShape;
struct Allocator;

// Tensor element types (the ones named in messages).
inline constexpr int kElementFloat = 1;

// The entries of the runtime's function table that are called, each at its slot. The first 101
// slots have kept their layout since version 1 of the table, which is the version asked for.
struct Functions {
  Status *(*create_status)(int code, const char *message);                 // 0
  int (*get_error_code)(const Status *);                                   // 1
  const char *(*get_error_message)(const Status *);                        // 2
  Status *(*create_env)(int logging_level, const char *log_id, Env **out); // 3
  Status *(*create_session_from_array)(const Env *, const void *model_data, size_t model_length,
                                       const SessionOptions *, Session **out); // 8
  Status *(*run)(Session *, const RunOptions *, const char *const *input_names,
                 const Value *const *inputs, size_t input_count, const char *const *output_names,
                 size_t output_count, Value **outputs);              // 9
  Status *(*create_session_options)(SessionOptions **out);           // 10
  Status *(*session_get_input_count)(const Session *, size_t *out);  // 30
  Status *(*session_get_output_count)(const Session *, size_t *out); // 31
  Status *(*session_get_input_name)(const Session *, size_t index, Allocator *,
                                    char **out); // 36
  Status *(*session_get_output_name)(const Session *, size_t index, Allocator *,
                                     char **out); // 37
  Status *(*create_tensor_with_data)(const MemoryInfo *, void *data, size_t byte_length,
                                     const int64_t *shape, size_t shape_length, int element_type,
                                     Value **out);                                     // 49
  Status *(*is_tensor)(const Value *, int *out);                                       // 50
  Status *(*get_tensor_mutable_data)(Value *, void **out);                             // 51
  Status *(*get_tensor_element_type)(const TensorTypeAndShape *, int *out);            // 60
  Status *(*get_dimensions_count)(const TensorTypeAndShape *, size_t *out);            // 61
  Status *(*get_dimensions)(const TensorTypeAndShape *, int64_t *dims, size_t length); // 62
  Status *(*get_tensor_shape_element_count)(const TensorTypeAndShape *, size_t *out);  // 64
  Status *(*get_tensor_type_and_shape)(const Value *, TensorTypeAndShape **out);       // 65
  Status *(*create_cpu_memory_info)(int allocator_type, int memory_type,
                                    MemoryInfo **out);            // 69
  Status *(*allocator_free)(Allocator *, void *p);                // 76
  Status *(*get_allocator_with_default_options)(Allocator **out); // 78
  void (*release_env)(Env *);                                     // 92
  void (*release_status)(Status *);                               // 93
  void (*release_memory_info)(MemoryInfo *);                      // 94
  void (*release_session)(Session *);                             // 95
  void (*release_value)(Value *);                                 // 96
  void (*release_tensor_type_and_shape)(TensorTypeAndShape *);    // 99
  void (*release_session_options)(SessionOptions *);              // 100
};

template <class T> using Result = Expected<T, std::string>;

// The loaded runtime with its process-wide environment. Made on the first successful call of
// runtime() and kept for the life of the process (the runtime does not support being unloaded
// or its environment being made twice). Its usage reports are switched off before it is loaded:
// it sends nothing, writes nothing under the home folder and runs no thread of its own outside
// its sessions (ort_api.cpp).
struct Runtime {
  Functions fn{};
  Env *env = nullptr;
  MemoryInfo *cpu_memory = nullptr;
  std::string version;
};

// The library path that runtime() will try, as described at the top of this file.
std::string library_path();
// Loads the runtime once per process; a failure is not remembered, so a later call tries again.
Result<const Runtime *> runtime();

template <class T> using Owned = std::unique_ptr<T, void (*)(T *)>;

// A read view of a float tensor that the runtime owns; valid while its Value lives.
struct FloatTensor {
  std::vector<int64_t> shape;
  std::span<const float> data;
};

// Session options with the runtime's defaults.
Result<Owned<SessionOptions>> create_session_options(const Runtime &rt);
// A session on the model's bytes (the runtime copies what it needs; the bytes may go afterwards).
Result<Owned<Session>> create_session(const Runtime &rt, std::span<const uint8_t> model,
                                      const SessionOptions &options);
Result<std::vector<std::string>> input_names(const Runtime &rt, const Session &session);
Result<std::vector<std::string>> output_names(const Runtime &rt, const Session &session);
// A float tensor over `data` (no copy): the buffer must outlive the returned value.
Result<Owned<Value>> create_tensor(const Runtime &rt, std::span<float> data,
                                   std::span<const int64_t> shape);
// Runs the session with one named input; gives the outputs named, in that order.
Result<std::vector<Owned<Value>>> run(const Runtime &rt, Session &session,
                                      const std::string &input_name, const Value &input,
                                      const std::vector<std::string> &output_names);
// The value as a float tensor, or why it is none.
Result<FloatTensor> read_float_tensor(const Runtime &rt, Value &value);

} // namespace velunor::scan::ort
