// Disk images attached by an install, with a record in the data folder so that a run cut
// short (killed, or ended by a signal) leaves nothing attached for long: the next run for the
// same download detaches what the record names, and a terminating signal detaches first.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace install {

// Detaches the mount point that an earlier run recorded in `record` (only a folder directly
// inside /Volumes that still exists), removes the record, records `image` as being attached,
// attaches it and records its mount point. Fails as attach_dmg does, or when the process is
// ending.
std::expected<std::string, std::string> attach_recorded(const std::filesystem::path& image,
                                                        const std::filesystem::path& record);

// Detaches a mount point from attach_recorded (unless the end of the process took it already)
// and removes its record.
void detach_recorded(const std::string& mount_point, const std::filesystem::path& record);

// For the end of the process: waits for an attach or detach in flight, then detaches every
// image attached through attach_recorded and removes their records. No attach starts
// afterwards. Safe to call from any thread, more than once.
void detach_all_before_exit();

// The mount point a record names, if it names one (tests and the stale check).
std::optional<std::string> recorded_mount_point(const std::filesystem::path& record);

}  // namespace install
