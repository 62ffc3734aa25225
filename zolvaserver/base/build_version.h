#pragma once

namespace zolva {

// The build version text, fixed when the program is built:
// "<major>.<minor>.<patch>-<commits since the release tag>.g<abbreviated commit>.<build>",
// the build number three digits (for example "1.0.0-12.g3f2a9c1.000").
extern const char* const build_version;

}  // namespace zolva
