#include "scan/model/ort_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "scan/model/dl_error.h"

#ifndef VELUNOR_ORT_LIBRARY
#define VELUNOR_ORT_LIBRARY ""
#endif

namespace velunor::scan::ort {

namespace {

constexpr const char *kSoname = "libonnxruntime.so.1";
// The table layout asked for: the slots used here have not moved since version 1.
constexpr uint32_t kApiVersion = 1;
// The runtime's own log goes to standard error; only fatal events are let through there, every
// error the detector meets comes back to it as a status and is reported by the program.
constexpr int kLoggingFatal = 4;
constexpr int kAllocatorArena = 1;
constexpr int kMemoryDefault = 0;
// The runtime's own switch for its usage reports (any value but "0" turns them off). As
// published, the runtime sends reports of its use over the network and keeps a device
// identifier and a store of unsent reports in a folder under ~/.cache, from a thread that the
// first environment starts. The program reports nothing: the switch is set before the library
// is loaded. That thread would also run past everything the program releases: neither the
// environment's release nor any other call of the C interface stops it, only the library's
// exit handlers do, and they free memory that the thread may still be reading. With the reports
// off the environment starts no thread, and a session's threads end with the session (a
// detector releases its session when it goes).
constexpr const char *kUsageReportsSwitch = "ORT_DISABLE_TELEMETRY";

struct ApiBase {
  const void *(*get_api)(uint32_t version);
  const char *(*get_version_string)();
};

template <class F> void bind(F &field, void *const *slots, size_t slot) {
  field = reinterpret_cast<F>(slots[slot]);
}

Functions bind_table(const void *table) {
  auto *slots = static_cast<void *const *>(table);
  Functions fn;
  bind(fn.create_status, slots, 0);
  bind(fn.get_error_code, slots, 1);
  bind(fn.get_error_message, slots, 2);
  bind(fn.create_env, slots, 3);
  bind(fn.create_session_from_array, slots, 8);
  bind(fn.run, slots, 9);
  bind(fn.create_session_options, slots, 10);
  bind(fn.session_get_input_count, slots, 30);
  bind(fn.session_get_output_count, slots, 31);
  bind(fn.session_get_input_name, slots, 36);
  bind(fn.session_get_output_name, slots, 37);
  bind(fn.create_tensor_with_data, slots, 49);
  bind(fn.is_tensor, slots, 50);
  bind(fn.get_tensor_mutable_data, slots, 51);
  bind(fn.get_tensor_element_type, slots, 60);
  bind(fn.get_dimensions_count, slots, 61);
  bind(fn.get_dimensions, slots, 62);
  bind(fn.get_tensor_shape_element_count, slots, 64);
  bind(fn.get_tensor_type_and_shape, slots, 65);
  bind(fn.create_cpu_memory_info, slots, 69);
  bind(fn.allocator_free, slots, 76);
  bind(fn.get_allocator_with_default_options, slots, 78);
  bind(fn.release_env, slots, 92);
  bind(fn.release_status, slots, 93);
  bind(fn.release_memory_info, slots, 94);
  bind(fn.release_session, slots, 95);
  bind(fn.release_value, slots, 96);
  bind(fn.release_tensor_type_and_shape, slots, 99);
  bind(fn.release_session_options, slots, 100);
  return fn;
}

// Reads a status's message and releases it. Null (success) gives an empty text.
std::string take_status(const Runtime &rt, Status *status) {
  if (!status)
    return {};
  const char *message = rt.fn.get_error_message(status);
  std::string text = message && *message ? message : "unknown ONNX Runtime error";
  rt.fn.release_status(status);
  return text;
}

Result<Runtime> load_runtime(const std::string &path) {
  // Whatever the caller's environment says. Set under runtime()'s lock; the program sets no
  // other variable while it runs.
  if (::setenv(kUsageReportsSwitch, "1", 1) != 0)
    return unexpected(std::string("cannot switch off the ONNX Runtime's usage reports"));
  ::dlerror();
  // Never closed: the runtime keeps threads and static state that must not be unloaded.
  void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return unexpected(dl_error("cannot open the ONNX Runtime library"));
  void *entry = ::dlsym(handle, "OrtGetApiBase");
  if (!entry)
    return unexpected(dl_error("OrtGetApiBase not found"));
  auto get_api_base = reinterpret_cast<const ApiBase *(*)()>(entry);
  const ApiBase *base = get_api_base();
  if (!base || !base->get_api)
    return unexpected(std::string("the ONNX Runtime library offers no API table"));
  const void *table = base->get_api(kApiVersion);
  if (!table)
    return unexpected(
        fmt::format("{} does not offer version {} of the ONNX Runtime C API", path, kApiVersion));
  Runtime rt;
  rt.fn = bind_table(table);
  if (base->get_version_string)
    if (const char *version = base->get_version_string())
      rt.version = version;
  if (Status *st = rt.fn.create_env(kLoggingFatal, "velunor-scan", &rt.env))
    return unexpected(take_status(rt, st));
  if (Status *st = rt.fn.create_cpu_memory_info(kAllocatorArena, kMemoryDefault, &rt.cpu_memory))
    return unexpected(take_status(rt, st));
  return rt;
}

std::string element_type_name(int type) {
  switch (type) {
  case 1:
    return "float";
  case 2:
    return "uint8";
  case 3:
    return "int8";
  case 4:
    return "uint16";
  case 5:
    return "int16";
  case 6:
    return "int32";
  case 7:
    return "int64";
  case 8:
    return "string";
  case 9:
    return "bool";
  case 10:
    return "float16";
  case 11:
    return "double";
  case 12:
    return "uint32";
  case 13:
    return "uint64";
  default:
    return fmt::format("type {}", type);
  }
}

} // namespace

std::string library_path() {
  if (const char *path = std::getenv("VELUNOR_ORT_LIBRARY"); path && *path)
    return path;
  const std::string built_in = VELUNOR_ORT_LIBRARY;
  std::error_code ec;
  if (!built_in.empty() && std::filesystem::exists(built_in, ec))
    return built_in;
  return kSoname;
}

Result<const Runtime *> runtime() {
  static std::mutex mutex;
  static std::optional<Runtime> loaded; // kept for the life of the process
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto rt = load_runtime(library_path());
    if (!rt)
      return unexpected(std::move(rt).error());
    loaded = std::move(*rt);
  }
  return &*loaded;
}

Result<Owned<SessionOptions>> create_session_options(const Runtime &rt) {
  SessionOptions *options = nullptr;
  if (Status *st = rt.fn.create_session_options(&options))
    return unexpected(take_status(rt, st));
  return Owned<SessionOptions>(options, rt.fn.release_session_options);
}

Result<Owned<Session>> create_session(const Runtime &rt, std::span<const uint8_t> model,
                                      const SessionOptions &options) {
  Session *session = nullptr;
  if (Status *st =
          rt.fn.create_session_from_array(rt.env, model.data(), model.size(), &options, &session))
    return unexpected(take_status(rt, st));
  return Owned<Session>(session, rt.fn.release_session);
}

namespace {

using NameCount = Status *(*)(const Session *, size_t *);
using NameAt = Status *(*)(const Session *, size_t, Allocator *, char **);

Result<std::vector<std::string>> read_names(const Runtime &rt, const Session &session,
                                            NameCount count_of, NameAt name_at) {
  Allocator *allocator = nullptr;
  if (Status *st = rt.fn.get_allocator_with_default_options(&allocator))
    return unexpected(take_status(rt, st));
  size_t count = 0;
  if (Status *st = count_of(&session, &count))
    return unexpected(take_status(rt, st));
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char *name = nullptr;
    if (Status *st = name_at(&session, i, allocator, &name))
      return unexpected(take_status(rt, st));
    names.emplace_back(name ? name : "");
    if (name)
      take_status(rt, rt.fn.allocator_free(allocator, name));
  }
  return names;
}

} // namespace

Result<std::vector<std::string>> input_names(const Runtime &rt, const Session &session) {
  return read_names(rt, session, rt.fn.session_get_input_count, rt.fn.session_get_input_name);
}

Result<std::vector<std::string>> output_names(const Runtime &rt, const Session &session) {
  return read_names(rt, session, rt.fn.session_get_output_count, rt.fn.session_get_output_name);
}

Result<Owned<Value>> create_tensor(const Runtime &rt, std::span<float> data,
                                   std::span<const int64_t> shape) {
  Value *value = nullptr;
  if (Status *st = rt.fn.create_tensor_with_data(rt.cpu_memory, data.data(), data.size_bytes(),
                                                 shape.data(), shape.size(), kElementFloat, &value))
    return unexpected(take_status(rt, st));
  return Owned<Value>(value, rt.fn.release_value);
}

Result<std::vector<Owned<Value>>> run(const Runtime &rt, Session &session,
                                      const std::string &input_name, const Value &input,
                                      const std::vector<std::string> &output_names) {
  const char *input_names[] = {input_name.c_str()};
  const Value *inputs[] = {&input};
  std::vector<const char *> names;
  names.reserve(output_names.size());
  for (const auto &name : output_names)
    names.push_back(name.c_str());
  std::vector<Value *> raw(output_names.size(), nullptr);
  Status *st =
      rt.fn.run(&session, nullptr, input_names, inputs, 1, names.data(), names.size(), raw.data());
  std::vector<Owned<Value>> outputs;
  outputs.reserve(raw.size());
  for (Value *value : raw)
    outputs.emplace_back(value, rt.fn.release_value);
  if (st)
    return unexpected(take_status(rt, st));
  return outputs;
}

Result<FloatTensor> read_float_tensor(const Runtime &rt, Value &value) {
  int is_tensor = 0;
  if (Status *st = rt.fn.is_tensor(&value, &is_tensor))
    return unexpected(take_status(rt, st));
  if (!is_tensor)
    return unexpected(std::string("the output is not a tensor"));

  TensorTypeAndShape *raw_info = nullptr;
  if (Status *st = rt.fn.get_tensor_type_and_shape(&value, &raw_info))
    return unexpected(take_status(rt, st));
  Owned<TensorTypeAndShape> info(raw_info, rt.fn.release_tensor_type_and_shape);

  int type = 0;
  if (Status *st = rt.fn.get_tensor_element_type(info.get(), &type))
    return unexpected(take_status(rt, st));
  if (type != kElementFloat)
    return unexpected(fmt::format("the tensor holds {} values where float was expected",
                                  element_type_name(type)));

  size_t rank = 0;
  if (Status *st = rt.fn.get_dimensions_count(info.get(), &rank))
    return unexpected(take_status(rt, st));
  FloatTensor tensor;
  tensor.shape.resize(rank);
  if (Status *st = rt.fn.get_dimensions(info.get(), tensor.shape.data(), rank))
    return unexpected(take_status(rt, st));
  size_t count = 0;
  if (Status *st = rt.fn.get_tensor_shape_element_count(info.get(), &count))
    return unexpected(take_status(rt, st));
  void *data = nullptr;
  if (Status *st = rt.fn.get_tensor_mutable_data(&value, &data))
    return unexpected(take_status(rt, st));
  if (count > 0 && !data)
    return unexpected(std::string("the tensor has no data"));
  tensor.data = std::span<const float>(static_cast<const float *>(data), count);
  return tensor;
}

} // namespace velunor::scan::ort
