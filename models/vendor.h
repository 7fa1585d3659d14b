#pragma once
// Names of LLM vendors and kinds of LLM interaction. Both are plain strings
// on the wire and in storage; the constants name the values the system knows.

#include <array>
#include <string>
#include <string_view>

namespace pontrel::models {

// An LLM vendor's name. The vendor switch knows the names below; any other
// text is stored as given and refused where a vendor must be known.
using Vendor = std::string;

inline constexpr std::string_view kVendorOpenAI = "openai";
inline constexpr std::string_view kVendorAnthropic = "anthropic";
inline constexpr std::string_view kVendorOllama = "ollama";
inline constexpr std::string_view kVendorVertex = "vertex";
inline constexpr std::string_view kVendorGoogleAI = "google_ai";
inline constexpr std::string_view kVendorHuggingFace = "huggingface";
inline constexpr std::string_view kVendorBedrock = "bedrock";
inline constexpr std::string_view kVendorMock = "mock";

inline constexpr std::array<std::string_view, 8> kKnownVendors = {
    kVendorOpenAI,      kVendorAnthropic, kVendorOllama, kVendorVertex,
    kVendorGoogleAI,    kVendorHuggingFace, kVendorBedrock, kVendorMock};

// The kind of an LLM interaction; stored as "chat" when empty.
using InteractionType = std::string;

inline constexpr std::string_view kInteractionChat = "chat";
inline constexpr std::string_view kInteractionProxy = "proxy";

}  // namespace pontrel::models
