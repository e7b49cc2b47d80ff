/*
 * Holds the agent's version text, which the programs print for their version option.
 */
#pragma once

namespace zelto {
inline constexpr const char* AGENT_VERSION = "3.0.2";
}
