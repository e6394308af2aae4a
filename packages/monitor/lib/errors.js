'use strict';
// The monitor's own errors. As the add-on's, each carries its name as an
// own `code`, which is what a program tests (error.code ===
// 'METRICS_REGISTRY_MISSING'); the message is for people and may change.
//
//   METRICS_REGISTRY_MISSING    createMetrics without a prom-client Registry (TypeError)
//   GAUGE_SERIAL_LABEL_MISSING  a board gauge without a 'serial' label (TypeError)
//   TOPIC_PREFIX_INVALID        createPublisher's prefix is no topic prefix (TypeError)
//   DISCOVERY_PREFIX_INVALID    nor its discoveryPrefix (TypeError)
//   STATUS_TOPIC_INVALID        nor its statusTopic (TypeError)
//   LISTEN_FAILED               the command could not serve its metrics or web page (Error)

function codedError(ErrorType, code, message) {
  return Object.assign(new ErrorType(message), { code });
}

module.exports = { codedError };
