#pragma once
// Reading a file that must hold one YAML document (the configuration, known-metrics lists and
// the metrics cache file) without YAML::LoadAll: on some malformed texts (a lone "," and a
// line feed) yaml-cpp's parser keeps reporting empty documents at the same position, and
// LoadAll collects them until memory runs out. Here the parser is asked for at most two
// documents and a document that starts where the previous one started ends the read.
//
// Plain functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/node/node.h>

#include <metrics/result.h>

namespace velmard::yaml {

// The root node of the single document of `text`; nullopt when the text holds no document
// (empty, or only comments). The error is the parser's message with its line and
// column, or says that a second document starts at a given line and column, or that the text
// cannot be read past a position.
metrics::Result<std::optional<YAML::Node>, std::string> load_single_document(std::string_view text);

}  // namespace velmard::yaml
