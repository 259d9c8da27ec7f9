/*
 * Reads a text that must hold one YAML document, in two passes. The first runs the event parser
 * for at most two documents and notes only where they start; the second builds the node tree, and
 * runs only if the first found exactly one. Exceptions of yaml-cpp from either pass become error
 * strings.
 */
#include "yaml_document.h"

#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace velmard::yaml {
namespace {

// Notes where a document and its root node start and ignores everything else: the node
// tree is built by YAML::Load once the document count is known to be one.
class DocumentStarts final : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> start;
  std::optional<YAML::Mark> root;

  void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override { node(mark); }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(mark);
  }
  void OnMapEnd() override {}

 private:
  // Keeps the first mark only: the root's event comes before those of its children.
  void node(const YAML::Mark& mark) {
    if (!root) root = mark;
  }
};

std::string at(const YAML::Mark& mark) { return fmt::format("line {} column {}", mark.line + 1, mark.column + 1); }

std::string parser_message(const YAML::Exception& e) {
  if (e.mark.is_null()) return e.msg;
  return fmt::format("{} at {}", e.msg, at(e.mark));
}

}  // namespace

metrics::Result<std::optional<YAML::Node>, std::string> load_single_document(std::string_view text) {
  try {
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    DocumentStarts first;
    if (!parser.HandleNextDocument(first)) return std::optional<YAML::Node>();
    DocumentStarts second;
    if (parser.HandleNextDocument(second)) {
      // An empty document may have no root mark, so its start is the next choice.
      const auto mark = second.root.value_or(second.start.value_or(YAML::Mark()));
      // The same offset twice means the parser made no progress, so this is unreadable text and
      // not a real second document.
      if (first.start && second.start && first.start->pos == second.start->pos) {
        return metrics::Err(fmt::format("invalid YAML: the text cannot be read past {}", at(mark)));
      }
      return metrics::Err(fmt::format("expected a single YAML document, found a second one (separated by ---) at {}",
                                      at(mark)));
    }
    return std::optional<YAML::Node>(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return metrics::Err(parser_message(e));
  }
}

}  // namespace velmard::yaml
