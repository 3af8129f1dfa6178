// Bandwidth limits against the development vault's Apache: a pass moving 16 MiB with four
// transfers at once keeps their sum at the limit (the average rate within 20 % of it, a generous
// band: this checks the behaviour, not the speed), in each direction; listings draw on no budget;
// and a limit lifted while transfers wait reaches them at once.
#include "webdav/bandwidth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/vault.hpp"
#include "sync/sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

using namespace std::chrono_literals;
namespace vault = ::ombrix::testing;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 4;
constexpr std::size_t kFileBytes = 4 << 20;  // 16 MiB in all
constexpr std::uint64_t kTotalBytes = kFiles * kFileBytes;
constexpr int kLimitKiBps = 4096;  // about 4 s for the whole

std::string file_bytes(int n) {
  std::string bytes(kFileBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i + n) % 26);
  return bytes;
}

std::string file_name(int n) { return "gros-" + std::to_string(n) + ".bin"; }

class Bandwidth : public SyncFixture {
 protected:
  // The pass's context with four transfers at once drawing on the limits. The files' bytes are
  // not synced to disk: the figure is the network's, not the disk's.
  PassContext limited_context() const {
    PassContext context = this->context();
    context.client = client_->with_limits(limits_);
    context.transfer_concurrency = kFiles;
    context.make_durable = [](const DurableRequest&) { return ok(); };
    return context;
  }

  // Runs a limited pass and answers its average rate in KiB/s over the bytes of the files.
  double timed_pass() {
    const auto start = Clock::now();
    Result<PassSummary> summary = run_pass(limited_context());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(summary) << summary.error().message();
    return static_cast<double>(kTotalBytes) / 1024.0 / seconds;
  }

  std::shared_ptr<webdav::TransferLimits> limits_ = std::make_shared<webdav::TransferLimits>();
};

TEST_F(Bandwidth, DownloadsTogetherKeepToTheLimit) {
  for (int n = 0; n < kFiles; ++n) put_remote(file_name(n), file_bytes(n), 1'700'000'000);
  limits_->set(kLimitKiBps, std::nullopt);

  const double rate = timed_pass();
  EXPECT_NEAR(rate, kLimitKiBps, kLimitKiBps * 0.2) << "KiB/s over " << kTotalBytes << " bytes";
  for (int n = 0; n < kFiles; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(same_bytes(read_local(file_name(n)), file_bytes(n)));
  }
  // Only the files' bodies drew on the budget: the listings of the pass did not.
  EXPECT_EQ(limits_->download.drawn(), kTotalBytes);
  EXPECT_EQ(limits_->upload.drawn(), 0u);
}

TEST_F(Bandwidth, UploadsTogetherKeepToTheLimit) {
  for (int n = 0; n < kFiles; ++n) write_local(file_name(n), file_bytes(n), 1'700'000'000);
  limits_->set(std::nullopt, kLimitKiBps);

  const double rate = timed_pass();
  EXPECT_NEAR(rate, kLimitKiBps, kLimitKiBps * 0.2) << "KiB/s over " << kTotalBytes << " bytes";
  for (int n = 0; n < kFiles; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(same_bytes(vault::read_remote_file(remote(file_name(n))), file_bytes(n)));
  }
  EXPECT_EQ(limits_->upload.drawn(), kTotalBytes);
  // The answers to the uploads and the listings are not file bodies.
  EXPECT_EQ(limits_->download.drawn(), 0u);
}

TEST_F(Bandwidth, ALiftedLimitReachesTheTransfersUnderWay) {
  for (int n = 0; n < kFiles; ++n) put_remote(file_name(n), file_bytes(n), 1'700'000'000);
  // At 16 KiB/s the 16 MiB would take over 17 minutes.
  limits_->set(16, std::nullopt);
  auto pass = std::async(std::launch::async, [this] { return run_pass(limited_context()); });

  // Once the transfers draw on the budget, the limit is lifted while they wait for it.
  ASSERT_TRUE(vault::wait_until([&] { return limits_->download.drawn() >= 32 * 1024; }, 60s))
      << "the transfers never started";
  EXPECT_EQ(pass.wait_for(0s), std::future_status::timeout);
  limits_->set(std::nullopt, std::nullopt);

  ASSERT_EQ(pass.wait_for(60s), std::future_status::ready) << "the transfers kept the old limit";
  Result<PassSummary> summary = pass.get();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->downloaded, static_cast<std::size_t>(kFiles));
  for (int n = 0; n < kFiles; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(same_bytes(read_local(file_name(n)), file_bytes(n)));
  }
}

TEST_F(Bandwidth, AStoppedPassDoesNotWaitForItsBudget) {
  for (int n = 0; n < kFiles; ++n) put_remote(file_name(n), file_bytes(n), 1'700'000'000);
  limits_->set(16, std::nullopt);
  std::stop_source stop;
  auto pass = std::async(std::launch::async, [&] {
    PassContext context = limited_context();
    context.client = context.client.with_stop(stop.get_token());
    context.stop = stop.get_token();
    return run_pass(context);
  });
  ASSERT_TRUE(vault::wait_until([&] { return limits_->download.drawn() >= 32 * 1024; }, 60s))
      << "the transfers never started";
  stop.request_stop();

  ASSERT_EQ(pass.wait_for(60s), std::future_status::ready) << "the stop waited for the budget";
  Result<PassSummary> summary = pass.get();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "Synchronisation interrompue.");
  for (int n = 0; n < kFiles; ++n) EXPECT_FALSE(local_exists(file_name(n))) << n;
}

}  // namespace
}  // namespace ombrix::sync::testing
