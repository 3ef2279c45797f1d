// The desktop portal's FileChooser, served by a test on a bus of its own over sdbus-c++.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Answers OpenFile at once with the request's handle, then sends the Response signal on that
// handle with what `answer` gives for the call; nothing: no signal. `answer` runs on the
// connection's loop thread and may wait there.
class FakeFileChooser {
 public:
  struct Call {
    std::string parent_window;
    std::string title;
    std::map<std::string, sdbus::Variant> options;
    std::string sender;  // the caller's unique name
    std::string handle;  // the request path answered
  };
  struct Answer {
    uint32_t response;
    std::vector<std::string> uris;
  };
  using AnswerFn = std::function<std::optional<Answer>(const Call&)>;

  FakeFileChooser(std::unique_ptr<sdbus::IConnection> connection, AnswerFn answer)
      : connection_(std::move(connection)), answer_(std::move(answer)) {
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/portal/desktop");
    object_->registerMethod("OpenFile")
        .onInterface("org.freedesktop.portal.FileChooser")
        .implementedAs([this](sdbus::Result<sdbus::ObjectPath>&& result, std::string parent_window, std::string title,
                              std::map<std::string, sdbus::Variant> options) {
          const std::string caller = object_->getCurrentlyProcessedMessage()->getSender();
          std::string sender = caller.substr(1);
          for (char& c : sender) {
            if (c == '.') c = '_';
          }
          const std::string token = options.count("handle_token") ? options.at("handle_token").get<std::string>() : "t";
          const sdbus::ObjectPath handle("/org/freedesktop/portal/desktop/request/" + sender + "/" + token);
          const Call call{std::move(parent_window), std::move(title), std::move(options), caller, handle};
          {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
          }
          result.returnResults(handle);
          // The client waits for the signal meanwhile.
          const std::optional<Answer> answer = answer_(call);
          if (!answer) return;
          auto request = sdbus::createObject(*connection_, handle);
          request->registerSignal("Response")
              .onInterface("org.freedesktop.portal.Request")
              .withParameters<uint32_t, std::map<std::string, sdbus::Variant>>();
          request->finishRegistration();
          std::map<std::string, sdbus::Variant> results;
          if (!answer->uris.empty()) results["uris"] = sdbus::Variant(answer->uris);
          request->emitSignal("Response").onInterface("org.freedesktop.portal.Request").withArguments(answer->response, results);
        });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~FakeFileChooser() { connection_->leaveEventLoop(); }
  FakeFileChooser(const FakeFileChooser&) = delete;
  FakeFileChooser& operator=(const FakeFileChooser&) = delete;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  AnswerFn answer_;
  std::unique_ptr<sdbus::IObject> object_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace test_support
