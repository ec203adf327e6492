// Host shim: injected by the shell into the page's main frame at document
// start, before any page script runs. It is the page's only way to the host:
// window.kestovaHost.invoke(command, args) returns a Promise that resolves
// with the host's answer (the bridge snapshot) or rejects with an Error
// carrying the host's sentence as its message. When the host cannot be
// reached or answers something that is not an answer, the Error is named
// "HostTransportError" instead.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kestovaHost;
  // Kept before the page runs, so a page script cannot swap them.
  var post = channel && channel.postMessage ? channel.postMessage.bind(channel) : null;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var timeoutMs = 10000;

  function transportError(message) {
    var error = new Error(message);
    error.name = "HostTransportError";
    return error;
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var settled = false;
      var timer = setTimeout(function () {
        settled = true;
        reject(transportError("The host did not answer within 10 s."));
      }, timeoutMs);
      function finish(action, value) {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        action(value);
      }
      var message;
      try {
        message = stringify({ command: String(command), args: args === undefined ? {} : args });
        if (!post) throw new Error("no host channel");
      } catch (e) {
        finish(reject, transportError("The host call could not be sent."));
        return;
      }
      var pending;
      try {
        pending = post(message);
      } catch (e) {
        finish(reject, transportError("The host call could not be sent."));
        return;
      }
      Promise.resolve(pending).then(
        function (reply) {
          var answer;
          try {
            answer = typeof reply === "string" ? parse(reply) : null;
          } catch (e) {
            answer = null;
          }
          if (answer !== null && typeof answer === "object" && !Array.isArray(answer)) {
            var keys = Object.keys(answer);
            if (keys.length === 1 && keys[0] === "ok") {
              finish(resolve, answer.ok);
              return;
            }
            if (keys.length === 1 && keys[0] === "error" && typeof answer.error === "string") {
              finish(reject, new Error(answer.error));
              return;
            }
          }
          finish(reject, transportError("The host answered with something that is not an answer."));
        },
        function () {
          finish(reject, transportError("The host call could not be delivered."));
        }
      );
    });
  }

  var host = Object.freeze({ invoke: invoke });
  Object.defineProperty(window, "kestovaHost", {
    value: host,
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
