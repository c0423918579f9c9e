#pragma once

// Fake of `norvalis::app::ports::Workspace`, scripted by the test: `frontmost` is what
// `frontmostApplication` answers, and `post(name)` posts every live observer
// of that notification to its queue, in the order they were added.
// `observedNames()` lists the names of the live observers in that order.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "norvalis/app/ports/workspace.hpp"

namespace norvalis::app::fakes {

class FakeWorkspace final : public ports::Workspace {
public:
    std::shared_ptr<ports::MeetingApplicationMetadataReading> frontmost;

    std::shared_ptr<ports::MeetingApplicationMetadataReading> frontmostApplication() override { return frontmost; }

    Token addObserver(ports::WorkspaceNotification name, runtime::asio::any_io_executor queue,
                      std::function<void()> handler) override {
        const Token token = ++lastToken_;
        observers_.emplace(
            token, Observer{name, std::move(queue), std::make_shared<std::function<void()>>(std::move(handler))});
        return token;
    }
    void removeObserver(Token token) override { observers_.erase(token); }

    void post(ports::WorkspaceNotification name) {
        for (const auto& [token, observer] : observers_) {
            if (observer.name != name) continue;
            boost::asio::post(observer.queue, [handler = observer.handler] { (*handler)(); });
        }
    }
    std::vector<ports::WorkspaceNotification> observedNames() const {
        std::vector<ports::WorkspaceNotification> out;
        for (const auto& [token, observer] : observers_) out.push_back(observer.name);
        return out;
    }

private:
    struct Observer {
        ports::WorkspaceNotification name;
        runtime::asio::any_io_executor queue;
        std::shared_ptr<std::function<void()>> handler;
    };
    Token lastToken_ = 0;
    std::map<Token, Observer> observers_;
};

}  // namespace norvalis::app::fakes
