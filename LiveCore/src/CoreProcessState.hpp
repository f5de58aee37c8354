#pragma once
// What the supervisor reports about the Core process. The feed stores the
// latest one in its evidence; the reading derives the Core's headline from it.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarsel {

class CoreProcessState {
public:
    // The supervisor is finding or starting a Core.
    struct Starting {
        bool operator==(const Starting &) const = default;
    };
    // A Core answers at a known URL; `owned` when this application launched it.
    struct Serving {
        bool owned = false;
        bool operator==(const Serving &) const = default;
    };
    // The owned Core stopped and is being started again ("exit N" / "signal N").
    struct Restarting {
        std::string reason;
        bool operator==(const Restarting &) const = default;
    };
    // No Core can be used; both texts are for the user.
    struct Failed {
        std::string reason;
        std::optional<std::string> remedy;
        bool operator==(const Failed &) const = default;
    };

    enum class Case { serving, restarting, failed, starting };

    CoreProcessState() = default;
    CoreProcessState(Starting s) : value_(s) {}
    CoreProcessState(Serving s) : value_(s) {}
    CoreProcessState(Restarting r) : value_(std::move(r)) {}
    CoreProcessState(Failed f) : value_(std::move(f)) {}

    static CoreProcessState starting() { return Starting{}; }
    static CoreProcessState serving(bool owned) { return Serving{owned}; }
    static CoreProcessState restarting(std::string reason) { return Restarting{std::move(reason)}; }
    static CoreProcessState failed(std::string reason, std::optional<std::string> remedy = std::nullopt) {
        return Failed{std::move(reason), std::move(remedy)};
    }

    Case kind() const {
        switch (value_.index()) {
        case 1: return Case::serving;
        case 2: return Case::restarting;
        case 3: return Case::failed;
        default: return Case::starting;
        }
    }
    bool isStarting() const { return std::holds_alternative<Starting>(value_); }
    bool isServing() const { return std::holds_alternative<Serving>(value_); }
    bool isRestarting() const { return std::holds_alternative<Restarting>(value_); }
    bool isFailed() const { return std::holds_alternative<Failed>(value_); }

    // The payload of the case, or nullptr when the state is another case.
    const Serving *asServing() const { return std::get_if<Serving>(&value_); }
    const Restarting *asRestarting() const { return std::get_if<Restarting>(&value_); }
    const Failed *asFailed() const { return std::get_if<Failed>(&value_); }

    const std::variant<Starting, Serving, Restarting, Failed> &value() const { return value_; }

    // Equal when the case and its payload are equal.
    bool operator==(const CoreProcessState &) const = default;

private:
    std::variant<Starting, Serving, Restarting, Failed> value_;
};

}  // namespace tarsel
