// Disk images attached by an install, each with a record in the data folder that its process
// keeps locked for as long as the image is attached. A run cut short (killed, or ended by a
// signal) leaves nothing attached for long: a later run for the same image detaches what the
// records of processes that are gone name, and a terminating signal detaches first.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace install {

// Clears what earlier runs left attached from `image` (only records in `records` whose owner
// is gone; of another image only records whose mount point is gone, detaching nothing), then
// records `image` as being attached, attaches it and records its mount point. Fails as
// attach_dmg does, or when the process is ending.
std::expected<std::string, std::string> attach_recorded(const std::filesystem::path& image,
                                                        const std::filesystem::path& records);

// Detaches a mount point from attach_recorded (unless the end of the process took it already)
// and removes its record.
void detach_recorded(const std::string& mount_point);

// For the end of the process: waits for an attach or detach in flight, then detaches every
// image attached through attach_recorded and removes their records, all by `deadline`: an image
// still attached then keeps its record, which a later run clears. No attach starts afterwards.
// Safe to call from any thread, more than once.
void detach_all_before_exit(std::chrono::steady_clock::time_point deadline);

// The first step of the end of the process: no attach starts any more, and what is attached
// stays recorded until detach_all_before_exit. An attach cut short leaves its record, released.
void end_attaching();

// Detaches what the records of processes that are gone left attached from any image in the
// download folder, as far as hdiutil lists it attached from that image, and removes those
// records; as one attach does, one clean-up at a time across processes.
void clear_abandoned_mounts(const std::filesystem::path& records);

// Whether a mount point is a folder directly inside /Volumes with an ordinary name: not empty,
// "." or "..", and without control characters.
bool ordinary_volume(std::string_view mount_point);

// The mount points that `hdiutil info -plist` output gives for images attached from `image`.
std::vector<std::string> mount_points_of_image(std::string_view output, const std::filesystem::path& image);

}  // namespace install
