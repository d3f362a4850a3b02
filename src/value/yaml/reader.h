#pragma once
// The YAML-subset reader of the value tree (TqValue::LoadFromYaml): a
// line-oriented reader for configuration-style YAML.
//
// What it reads: block mappings and block sequences by indentation (leading
// blanks only; a tab is content), "- key: value" items that open a mapping,
// "#" comment lines and " #" trailing comments, plain scalars ("true" and
// "false" as booleans, anything ParseFloat accepts as a double, everything
// else as text, quote characters included; flow collections "{…}" and "[…]"
// give an empty text), anchors "&name", aliases "*name" (a copy of the
// anchored node) and the merge key "<<: *name". Lines are cut at line feeds;
// a line of one byte, or of blanks and carriage returns only, is skipped.
//
// Errors read "无效的Yaml格式：<text>" with the offending text (the text after
// the dash of an item, or the content of a mapping line). The first error ends
// the read; what was stored before it stays in the tree.
//
// Hostile input: nesting is limited to kMaxYamlDepth levels, and the nodes
// that aliases and merges copy in one read to kMaxYamlCopyNodes, so a few
// lines cannot blow up into an exponentially large tree. An alias or merge
// inside the anchored node itself copies the node as it stood before the
// line (a mapping merged into itself gets its own members once more).
#include <cstdint>

namespace ephgate::value {

inline constexpr int64_t kMaxYamlDepth = 1024;
inline constexpr int64_t kMaxYamlCopyNodes = int64_t{1} << 20;

}  // namespace ephgate::value
