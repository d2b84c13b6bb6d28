#pragma once
// The input of a target that runs a script: steps of [op][length, 2 bytes big-endian][bytes]; the
// last step's bytes stop at the end of the input.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "wire/bytes.hpp"

namespace vexa::fuzzing {

struct Step {
    std::uint8_t op;
    wire::ByteView bytes;
};

class Steps {
public:
    explicit Steps(wire::ByteView input) : input_(input) {}

    std::optional<Step> next() {
        if (input_.size() < 3) return std::nullopt;
        const std::size_t length = std::min<std::size_t>(input_.size() - 3, std::size_t{input_[1]} << 8 | input_[2]);
        const Step step{input_[0], input_.subspan(3, length)};
        input_ = input_.subspan(3 + length);
        return step;
    }

private:
    wire::ByteView input_;
};

}  // namespace vexa::fuzzing
