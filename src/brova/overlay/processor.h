// The service processor turns plain functions into client-request handlers. A service
// derives from it, registers its handlers while it is built, and answers every client
// request through ProcessClientRequest, which finds the handler by the request record's
// type name, decodes the request body, calls the handler and encodes the reply.
//
//   struct Ping { int64_t N = 0; BROVA_RECORD(Ping, "api.Ping", BROVA_FIELD(N)); };
//   Result<std::shared_ptr<Pong>> OnPing(Ping* request);
//   ...
//   Error err = processor.RegisterHandlers([this](Ping* p) { return OnPing(p); }, ...);
//
// A request handler takes a pointer to a request record and returns two results: a reply
// (a shared_ptr or pointer to a record, or a type-erased network::Message) and an Error,
// either as std::pair / std::tuple or as Result<reply>. The shape is checked when the
// handler is registered: a wrong shape is refused there, with an error that names the
// fault, rather than failing on the first request.
//
// A streaming handler returns (shared_ptr<Channel<reply>>, shared_ptr<Channel<bool>>,
// Error) in a std::tuple: the replies it sends, and a channel the framework closes to tell
// it to stop.
//
// Handlers run concurrently on the web server's tasks and guard their own state; the
// handler table is only read once the server runs, so every registration comes first.
//
// Registration is not thread-safe: one owner, while the service is built. Afterwards the
// table is only read, and ProcessClientRequest and the stream calls are safe for concurrent
// access from multiple threads without any external synchronization. A stream runs on
// detached tasks of its own, which hold copies of what they use.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "brova/base/channel.h"
#include "brova/base/error.h"
#include "brova/base/fields.h"
#include "brova/base/format.h"
#include "brova/base/json.h"
#include "brova/base/kinds.h"
#include "brova/log/log.h"
#include "brova/network/encoding.h"
#include "brova/network/protobuf.h"
#include "brova/overlay/client_request.h"
#include "brova/overlay/service.h"

namespace brova {

class Context;

// Offered by services some of whose requests are streams; the web server asks every
// service that offers it whether a request path is one.
class BidirectionalStreamer {
 public:
  virtual ~BidirectionalStreamer() = default;
  virtual Result<bool> IsStreaming(std::string_view path) const = 0;
  // The encoded replies of the stream; `input` brings the encoded requests and is closed
  // by the caller when the client goes away.
  virtual Result<std::shared_ptr<Channel<Bytes>>> ProcessClientStreamRequest(
      const ClientRequest& request, std::string_view path,
      std::shared_ptr<Channel<Bytes>> input) = 0;
};

namespace processor_internal {

// ---- The shape of a handler -----------------------------------------------------------------

template <class F>
concept Callable = requires { std::function{std::declval<std::decay_t<F>>()}; };

template <class S>
struct Signature;
template <class R, class... A>
struct Signature<std::function<R(A...)>> {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr size_t kArity = sizeof...(A);
};
template <class F>
using SignatureOf = Signature<decltype(std::function{std::declval<std::decay_t<F>>()})>;

// The argument's record type (valid once FunctionTest passed).
template <class F>
using RequestOf = std::remove_cv_t<
    std::remove_pointer_t<std::tuple_element_t<0, typename SignatureOf<F>::Args>>>;

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_pointer_v<T>) {
    return "*" + TypeName<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else {
    return json::detail::TypeName<T>();
  }
}

// The test every kind of handler passes first: nullptr, or the fault.
template <class F>
constexpr const char* FunctionTest() {
  if constexpr (!Callable<F>) {
    return "Input is not a function";
  } else {
    using S = SignatureOf<F>;
    if constexpr (S::kArity != 1) {
      return "Need one argument: *struct";
    } else {
      using A = std::tuple_element_t<0, typename S::Args>;
      if constexpr (!std::is_pointer_v<A>) {
        return "Argument must be a *pointer* to a struct";
      } else if constexpr (!Record<std::remove_cv_t<std::remove_pointer_t<A>>>) {
        return "Argument must be a pointer to *struct*";
      } else {
        return nullptr;
      }
    }
  }
}

// Two results: (reply, error).
template <class R>
struct TwoResults : std::false_type {};
template <class A, class B>
struct TwoResults<std::pair<A, B>> : std::true_type {
  using First = A;
  using Second = B;
};
template <class A, class B>
struct TwoResults<std::tuple<A, B>> : std::true_type {
  using First = A;
  using Second = B;
};
template <class A>
struct TwoResults<std::expected<A, Error>> : std::true_type {
  using First = A;
  using Second = Error;
};
template <class A>
struct TwoResults<Result<A>> : TwoResults<std::expected<A, Error>> {};

template <class P>
struct PointerTarget {
  static constexpr bool kIsPointer = false;
};
template <class T>
struct PointerTarget<std::shared_ptr<T>> {
  static constexpr bool kIsPointer = true;
  using Target = std::remove_cv_t<T>;
};
template <class T>
struct PointerTarget<T*> {
  static constexpr bool kIsPointer = true;
  using Target = std::remove_cv_t<T>;
};

// A reply type: a type-erased message (the interface form) or a pointer to a record.
template <class P>
constexpr bool kIsInterface = std::is_same_v<std::remove_cv_t<P>, network::Message>;

template <class P>
constexpr const char* ReplyTest(const char* not_pointer, const char* not_record) {
  if constexpr (kIsInterface<P>) {
    return nullptr;
  } else if constexpr (!PointerTarget<P>::kIsPointer) {
    return not_pointer;
  } else if constexpr (!Record<typename PointerTarget<P>::Target>) {
    return not_record;
  } else {
    return nullptr;
  }
}

template <class P>
constexpr bool ReplyOk() {
  if constexpr (kIsInterface<P>) {
    return true;
  } else if constexpr (!PointerTarget<P>::kIsPointer) {
    return false;
  } else {
    return Record<typename PointerTarget<P>::Target>;
  }
}

template <class E>
constexpr bool kIsError = std::is_base_of_v<Error, std::remove_cvref_t<E>>;

// True when a request handler's results have the right shape (the tests below pass).
template <class F>
constexpr bool RequestShapeOk() {
  using R = typename SignatureOf<F>::Ret;
  if constexpr (!TwoResults<R>::value) {
    return false;
  } else {
    return ReplyOk<typename TwoResults<R>::First>() &&
           kIsError<typename TwoResults<R>::Second>;
  }
}

// The result test of a request handler: "" or the fault.
template <class F>
std::string ResultTest() {
  using R = typename SignatureOf<F>::Ret;
  if constexpr (!TwoResults<R>::value) {
    return "Need 2 return values: network.Body and error";
  } else {
    using First = typename TwoResults<R>::First;
    using Second = typename TwoResults<R>::Second;
    if (const char* fault = ReplyTest<First>(
            "1st return value must be a *pointer* to a struct or an interface",
            "1st return value must be a pointer to a *struct* or an interface")) {
      return fault;
    }
    if constexpr (!kIsError<Second>) {
      return "2nd return value has to implement error, but is: " + TypeName<Second>();
    }
    return "";
  }
}

template <class C>
struct ChannelOf : std::false_type {};
template <class E>
struct ChannelOf<std::shared_ptr<Channel<E>>> : std::true_type {
  using Elem = E;
};

template <class R>
struct ThreeResults : std::false_type {};
template <class A, class B, class C>
struct ThreeResults<std::tuple<A, B, C>> : std::true_type {
  using First = A;
  using Second = B;
  using Third = C;
};

template <class F>
constexpr bool StreamShapeOk() {
  using R = typename SignatureOf<F>::Ret;
  if constexpr (!ThreeResults<R>::value) {
    return false;
  } else {
    using First = typename ThreeResults<R>::First;
    using Second = typename ThreeResults<R>::Second;
    if constexpr (!ChannelOf<First>::value || !ChannelOf<Second>::value) {
      return false;
    } else {
      return ReplyOk<typename ChannelOf<First>::Elem>() &&
             std::is_same_v<typename ChannelOf<Second>::Elem, bool> &&
             kIsError<typename ThreeResults<R>::Third>;
    }
  }
}

// The result test of a streaming handler.
template <class F>
std::string StreamingResultTest() {
  using R = typename SignatureOf<F>::Ret;
  if constexpr (!ThreeResults<R>::value) {
    return "Need 3 return values: chan interface{}, chan bool and error";
  } else {
    using First = typename ThreeResults<R>::First;
    using Second = typename ThreeResults<R>::Second;
    using Third = typename ThreeResults<R>::Third;
    if constexpr (!ChannelOf<First>::value) {
      return "1st return value must be a channel";
    } else {
      if (const char* fault = ReplyTest<typename ChannelOf<First>::Elem>(
              "1st return value must be a channel of a *pointer* to a struct",
              "1st return value must be a channel of a pointer to a *struct*")) {
        return fault;
      }
    }
    if constexpr (!ChannelOf<Second>::value) {
      return "2nd return value must be a channel";
    } else if constexpr (!std::is_same_v<typename ChannelOf<Second>::Elem, bool>) {
      return "2nd return value must be a boolean channel";
    }
    if constexpr (!kIsError<Third>) {
      return "3rd return value has to implement error, but is: " + TypeName<Third>();
    }
    return "";
  }
}

// ---- Calling a handler ----------------------------------------------------------------------

// The body of a reply, without the type ID.
template <class P>
Result<Bytes> EncodeReply(const P& reply) {
  if constexpr (kIsInterface<P>) {
    auto envelope = network::Marshal(reply);
    if (!envelope) return Fail(envelope.error());
    return Bytes(envelope->begin() + network::MessageTypeID::kSize, envelope->end());
  } else {
    if (reply == nullptr) return Fail(Error::New("cannot encode a nil reply"));
    return network::EncodeBody(*reply);
  }
}

// The "panic: %v" error of a handler that threw, after its error line.
Error PanicFailure(std::string_view what);

// Calls fn with a copy of the decoded request (the handler may change its argument) and
// turns a failure thrown inside it into an error.
template <class F, class Req>
auto CallGuarded(F& fn, const Req& request) -> Result<typename SignatureOf<F>::Ret> {
  Req copy = request;
  try {
    return fn(&copy);
  } catch (const std::exception& e) {
    return Fail(PanicFailure(e.what()));
  } catch (...) {
    return Fail(PanicFailure("unknown failure"));
  }
}

// A request handler's reply, or "processing error: %v" around its error.
template <class F, class Req>
auto CallRequestHandler(F& fn, const Req& request) -> Result<typename TwoResults<
    typename SignatureOf<F>::Ret>::First> {
  auto out = CallGuarded(fn, request);
  if (!out) return Fail(out.error());
  using R = typename SignatureOf<F>::Ret;
  if constexpr (std::is_base_of_v<std::expected<typename TwoResults<R>::First, Error>, R>) {
    if (!*out) return Fail(Errorf("processing error: %v", out->error()));
    return std::move(**out);
  } else {
    auto& [reply, err] = *out;
    if (err) return Fail(Errorf("processing error: %v", static_cast<const Error&>(err)));
    return std::move(reply);
  }
}

// What a streaming handler's call hands back, with its replies already encoded.
struct StreamCall {
  // The next encoded reply; nothing once the handler closed its channel.
  std::function<std::optional<Result<Bytes>>()> next;
  std::shared_ptr<Channel<bool>> stop;
};

// ---- REST -----------------------------------------------------------------------------------

enum class GetKind { kInvalid, kEmpty, kInt, kSlice };

template <Record R>
Result<GetKind> KindOfGet() {
  constexpr size_t n = std::tuple_size_v<decltype(R::Fields())>;
  if constexpr (n == 0) {
    return GetKind::kEmpty;
  } else if constexpr (n == 1) {
    using F = std::remove_cvref_t<decltype(std::get<0>(R::Fields()))>;
    if constexpr (IsPrivateField<F>::value) {
      return Fail(Error::New("only byte slices and int are supported"));
    } else if constexpr (std::is_same_v<typename F::Member, int64_t>) {
      return GetKind::kInt;
    } else if constexpr (std::is_same_v<typename F::Member, Bytes>) {
      return GetKind::kSlice;
    } else {
      return Fail(Error::New("only byte slices and int are supported"));
    }
  } else {
    return Fail(Error::New("number of fields must be 0 or 1"));
  }
}

// The JSON body {"message": text}, the text as it stands.
void RestFailure(WebResponse& response, int status, std::string_view text);
// Hex digits to bytes; "encoding/hex: odd length hex string" for an odd count.
Result<Bytes> DecodeHex(std::string_view text);

}  // namespace processor_internal

class ServiceProcessor : public Service, public BidirectionalStreamer {
 public:
  // NewServiceProcessor: no handlers, and the service's context (which may be null for a
  // processor used on its own; requests are then decoded without the suite's constructors).
  explicit ServiceProcessor(std::shared_ptr<Context> context);

  template <class F>
  Error RegisterHandler(F&& fn);
  // In order; the first failure stops, "registering handler: %v".
  template <class... F>
  Error RegisterHandlers(F&&... fns) {
    Error err;
    ((err = err ? err : Wrapped(RegisterHandler(std::forward<F>(fns)))), ...);
    return err;
  }
  template <class F>
  Error RegisterStreamingHandler(F&& fn);
  template <class... F>
  Error RegisterStreamingHandlers(F&&... fns) {
    Error err;
    ((err = err ? err : Wrapped(RegisterStreamingHandler(std::forward<F>(fns)))), ...);
    return err;
  }
  // Publishes the handler on the web server under "/v<v>/<namespace>/<path>" for every
  // version from min_version to max_version.
  template <class F>
  Error RegisterRESTHandler(F&& fn, std::string_view name_space, std::string_view method,
                            int min_version, int max_version);

  Result<ClientReply> ProcessClientRequest(const ClientRequest& request, std::string_view path,
                                           ByteView request_bytes) override;
  Result<bool> IsStreaming(std::string_view path) const override;
  Result<std::shared_ptr<Channel<Bytes>>> ProcessClientStreamRequest(
      const ClientRequest& request, std::string_view path,
      std::shared_ptr<Channel<Bytes>> input) override;
  // None: the framework's constructors build the instance.
  Result<std::shared_ptr<ProtocolInstance>> NewProtocol(
      const std::shared_ptr<TreeNodeInstance>& instance, const GenericConfig* config) override;
  // A service that registers network processors brings its own; this one refuses.
  void Process(const network::Envelope& envelope) override;

  const std::shared_ptr<Context>& GetContext() const { return context_; }

  // The path of a request record type: its name without its package.
  template <Record R>
  static std::string PathOf() {
    std::string_view name = R::kRecordName;
    const size_t dot = name.find('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
  }

 private:
  struct Handler {
    std::type_index msg_type = typeid(void);
    bool streaming = false;
    std::function<Result<Bytes>(ByteView, const network::Constructors&)> call;
    // Sets *decode_failed when the failure is the request's decoding.
    std::function<Result<processor_internal::StreamCall>(
        ByteView, const network::Constructors&, bool* decode_failed)>
        stream;
  };

  static Error Wrapped(Error err) {
    return err ? Errorf("registering handler: %v", err) : Error{};
  }
  const Handler* Find(std::string_view path) const;
  // Publishes a plain web route (through the context's server).
  void PublishRoute(const std::string& pattern, WebHandler handler);

  std::shared_ptr<Context> context_;
  std::shared_ptr<const Suite> suite_;  // kept alive for constructors_
  network::Constructors constructors_;  // of the server's suite
  std::map<std::string, Handler, std::less<>> handlers_;
};

// ---- Templates ------------------------------------------------------------------------------

template <class F>
Error ServiceProcessor::RegisterHandler(F&& fn) {
  using namespace processor_internal;
  constexpr const char* fault = FunctionTest<F>();
  if constexpr (fault != nullptr) {
    return Errorf("input check: %v", Error::New(fault));
  } else {
    if (std::string result = ResultTest<F>(); !result.empty()) {
      return Errorf("creating handler: %v", Error::New(result));
    }
    if constexpr (RequestShapeOk<F>()) {
      using Req = RequestOf<F>;
      log::Lvl4("Registering handler", Req::kRecordName);
      Handler h;
      h.msg_type = typeid(Req);
      h.call = [fn = std::decay_t<F>(std::forward<F>(fn))](
                   ByteView body, const network::Constructors& constructors) mutable
          -> Result<Bytes> {
        auto request = network::DecodeBody<Req>(body, constructors);
        if (!request) return Fail(Errorf("decoding: %v", request.error()));
        auto reply = CallRequestHandler(fn, *request);
        if (!reply) return Fail(reply.error());
        return EncodeReply(*reply);
      };
      handlers_[PathOf<Req>()] = std::move(h);
    }
    return {};
  }
}

template <class F>
Error ServiceProcessor::RegisterStreamingHandler(F&& fn) {
  using namespace processor_internal;
  constexpr const char* fault = FunctionTest<F>();
  if constexpr (fault != nullptr) {
    return Error::New(fault);
  } else {
    if (std::string result = StreamingResultTest<F>(); !result.empty()) {
      return Error::New(result);
    }
    if constexpr (StreamShapeOk<F>()) {
      {
        using Req = RequestOf<F>;
        log::Lvl4("Registering streaming handler", Req::kRecordName);
        Handler h;
        h.msg_type = typeid(Req);
        h.streaming = true;
        h.stream = [fn = std::decay_t<F>(std::forward<F>(fn))](
                       ByteView body, const network::Constructors& constructors,
                       bool* decode_failed) mutable -> Result<StreamCall> {
          auto request = network::DecodeBody<Req>(body, constructors);
          if (!request) {
            *decode_failed = true;
            return Fail(Errorf("decoding: %v", request.error()));
          }
          auto out = CallGuarded(fn, *request);
          if (!out) return Fail(out.error());
          auto& [replies, stop, err] = *out;
          if (err) return Fail(Errorf("processing error: %v", static_cast<const Error&>(err)));
          StreamCall call;
          call.stop = stop;
          call.next = [replies]() -> std::optional<Result<Bytes>> {
            if (!replies) return std::nullopt;
            auto value = replies->Receive();
            if (!value) return std::nullopt;
            return EncodeReply(*value);
          };
          return call;
        };
        handlers_[PathOf<Req>()] = std::move(h);
      }
    }
    return {};
  }
}

template <class F>
Error ServiceProcessor::RegisterRESTHandler(F&& fn, std::string_view name_space,
                                            std::string_view method, int min_version,
                                            int max_version) {
  using namespace processor_internal;
  if (method != "GET" && method != "POST" && method != "PUT") {
    return Error::New("invalid REST method");
  }
  if (max_version < min_version) return Error::New("min version is greater than max version");
  if (min_version < 3) return Error::New("earliest supported API level must be greater or equal to 3");
  constexpr const char* fault = FunctionTest<F>();
  if constexpr (fault != nullptr) {
    return Errorf("input check: %v", Error::New(fault));
  } else {
    if (std::string result = ResultTest<F>(); !result.empty()) {
      return Errorf("creating handler: %v", Error::New(result));
    }
    if constexpr (RequestShapeOk<F>()) {
      using Req = RequestOf<F>;
      using Reply = typename TwoResults<typename SignatureOf<F>::Ret>::First;
      GetKind kind = GetKind::kInvalid;
      if (method == "GET") {
        auto k = KindOfGet<Req>();
        if (!k) return Errorf("preparing get handler: %v", k.error());
        kind = *k;
      }
      const std::string path = PathOf<Req>();
      std::shared_ptr<const std::regex> int_pattern, hex_pattern;
      try {
        int_pattern = std::make_shared<const std::regex>(
            Sprintf("^/v\\d/%s/%s/\\d+$", name_space, path), std::regex::ECMAScript);
        hex_pattern = std::make_shared<const std::regex>(
            Sprintf("^/v\\d/%s/%s/[0-9a-f]+$", name_space, path), std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        return Errorf("regex: %v", Error::New(e.what()));
      }
      auto shared_fn = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
      WebHandler handler = [shared_fn, method = std::string(method), kind, int_pattern,
                            hex_pattern](const ClientRequest& rq, WebResponse& rs) {
        if (rq.Method != method) {
          return RestFailure(rs, 405, "unsupported method: " + rq.Method);
        }
        Req request{};
        if (method == "POST" || method == "PUT") {
          if (rq.Header("Content-Type") != "application/json") {
            return RestFailure(rs, 400, "content type needs to be application/json");
          }
          if (Error e = json::DecodeInto(rq.Body, request)) {
            return RestFailure(rs, 400, "decoding error " + e.Message());
          }
        } else if (kind == GetKind::kInt || kind == GetKind::kSlice) {
          const std::string last = rq.RawPath.substr(rq.RawPath.rfind('/') + 1);
          if constexpr (std::tuple_size_v<decltype(Req::Fields())> == 1) {
            using FieldType = std::remove_cvref_t<decltype(std::get<0>(Req::Fields()))>;
            if constexpr (!IsPrivateField<FieldType>::value) {
              auto& member = std::get<0>(Req::Fields()).Get(request);
              using M = std::remove_cvref_t<decltype(member)>;
              if constexpr (std::is_same_v<M, int64_t>) {
                if (!std::regex_match(rq.RawPath, *int_pattern)) {
                  return RestFailure(rs, 404, "invalid path");
                }
                int64_t v = 0;
                auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
                if (ec != std::errc() || end != last.data() + last.size()) {
                  return RestFailure(rs, 400, "not a number");
                }
                member = v;
              } else if constexpr (std::is_same_v<M, Bytes>) {
                if (!std::regex_match(rq.RawPath, *hex_pattern)) {
                  return RestFailure(rs, 404, "invalid path");
                }
                auto bytes = DecodeHex(last);
                if (!bytes) return RestFailure(rs, 400, bytes.error().Message());
                member = std::move(*bytes);
              }
            }
          }
        }
        auto reply = CallRequestHandler(*shared_fn, request);
        if (!reply) return RestFailure(rs, 400, "processing error " + reply.error().Message());
        if constexpr (kIsInterface<Reply>) {
          return RestFailure(rs, 500, "json: cannot encode a type-erased message");
        } else {
          if (*reply == nullptr) return RestFailure(rs, 500, "json: nil reply");
          rs.Status = 200;
          rs.ContentType = "application/json";
          rs.Body = json::Encode(**reply);
        }
      };
      const bool subtree = kind == GetKind::kInt || kind == GetKind::kSlice;
      for (int v = min_version; v <= max_version; ++v) {
        std::string pattern = Sprintf("/v%d/%s/%s", v, name_space, path);
        if (subtree) pattern += "/";
        PublishRoute(pattern, handler);
      }
    }
    return {};
  }
}

}  // namespace brova
