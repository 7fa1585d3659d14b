/*
 * Ties a request's in-flight count and its duration to the lifetime of one object.
 */
#include "proxy/core/request_metrics.h"

#include "metrics/metrics.h"
#include "platform/prometheus/registry.h"

namespace pontrel::proxy::core {

// The series is looked up with vendor_ because the parameter has been moved from; vendor_ must
// stay declared before inflight_.
RequestMetrics::RequestMetrics(std::string vendor, std::string model, bool streaming)
    : vendor_(std::move(vendor)),
      model_(std::move(model)),
      streaming_(streaming),
      start_(std::chrono::steady_clock::now()),
      inflight_(metrics::InflightSeries(vendor_)) {
  if (inflight_ != nullptr) inflight_->Add(1);
}

RequestMetrics::~RequestMetrics() {
  // Without a series only the gauge is skipped; the duration is still observed.
  if (inflight_ != nullptr) inflight_->Add(-1);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  metrics::ObserveRequestDuration(vendor_, model_, streaming_, seconds, status);
}

}  // namespace pontrel::proxy::core
