#pragma once

// What several benchmarks share: the realistic gateway frame, a run-log view that drops every
// line (the log's own cost without a front end's), and the CPU time of threads by name.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "log/run_log.h"

namespace ruda::bench {

// A 1.2 KB GROUP_AT_MESSAGE_CREATE as the platform sends it (a mention, a picture attachment whose
// address carries \u0026 escapes, the message scene); lead is put at the start of the message
// content, after its leading space.
inline std::string GroupFrame(std::string_view lead = "") {
  std::string frame =
      R"({"op":0,"s":4242,"t":"GROUP_AT_MESSAGE_CREATE","id":"GROUP_AT_MESSAGE_CREATE:6f1c0d2e-8b1a-4c55-9e0e-2a7d5b3c9f10",)"
      R"("d":{"id":"ROBOT1.0_kq2Vd8xYzA1bC3dE5fG7hJ9kL.sM2nB4vC6xZ8aS0dF2gH4jK6lQ8wE0rT2yU4iO6pA8sD0fG2hJ4kL6zX8cV0bN2mQ4wE6rT8yU0iO2pA4sD6fG8hJ0kL2!",)"
      R"("content":" )";
  frame += lead;
  frame +=
      R"(今天天气怎么样？帮我查一下北京的天气预报，顺便看看明天会不会下雨 \u003c3",)"
      R"("timestamp":"2025-09-08T23:13:34+08:00",)"
      R"("author":{"id":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D","member_openid":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D",)"
      R"("union_openid":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9D","member_role":"member","bot":false},)"
      R"("group_id":"82B3A0C1D2E3F4A5B6C7D8E9F0A1B2C3","group_openid":"82B3A0C1D2E3F4A5B6C7D8E9F0A1B2C3",)"
      R"("attachments":[{"content_type":"image/png","filename":"A1B2C3D4E5F60718293A4B5C6D7E8F90.png",)"
      R"("height":512,"width":512,"size":20480,)"
      R"("url":"https://multimedia.nt.qq.com.cn/download?appid=1407\u0026fileid=EhQxYjJjM2Q0ZTVmNjA3YTliOGM5ZBjA8wEg_woo4pH2rL2TkANQgL2jAQ\u0026rkey=CAQSKAB6JWENi5LMtWVWVxS2RBZkSRgJ4ZOmTKI\u0026spec=0"}],)"
      R"("message_scene":{"source":"default","ext":["ref_msg_idx=REFIDX_CKvT4O0GEL3H9bIG","msg_idx=REFIDX_CKvT4O0GEL3H9bIG"]},)"
      R"("message_type":0,"mentions":[{"scope":"single","id":"0BA1C3D5E7F90A1B2C3D4E5F6A7B8C9E","bot":true,"is_you":true}]}})";
  return frame;
}

class DiscardingView final : public log::LogView {
 public:
  void Append(const log::LogLine&, int, std::string_view) override {}
  void Clear() override {}
};

// Time on a CPU (ns, the scheduler's account) of each thread of this process whose name starts
// with `prefix`, by thread id; with `waiting`, the time each spent ready but waiting for a CPU.
inline std::map<long, long> NamedThreadsCpuNs(std::string_view prefix, bool waiting = false) {
  std::map<long, long> cpu;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return cpu;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    char name[64] = {};
    if (std::FILE* f = std::fopen((task + "/comm").c_str(), "r")) {
      if (std::fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
      std::fclose(f);
    }
    if (!std::string_view(name).starts_with(prefix)) continue;
    if (std::FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
      long run = 0, wait = 0;
      if (std::fscanf(f, "%ld %ld", &run, &wait) == 2) {
        cpu[std::atol(entry->d_name)] = waiting ? wait : run;
      }
      std::fclose(f);
    }
  }
  ::closedir(dir);
  return cpu;
}

// What the threads of `now` used since `then`: a thread started in between counts from zero (one
// that ended in between is not counted).
inline long CpuSinceNs(const std::map<long, long>& then, const std::map<long, long>& now) {
  long total = 0;
  for (const auto& [id, ns] : now) {
    const auto before = then.find(id);
    total += ns - (before == then.end() ? 0 : before->second);
  }
  return total;
}

}  // namespace ruda::bench
