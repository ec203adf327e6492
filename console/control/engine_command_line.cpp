#include "engine_command_line.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kestova {

namespace {

std::string join(const std::vector<std::uint16_t>& entries, std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = first; i < first + count; ++i) {
    if (i > first) out += ',';
    out += std::to_string(entries[i]);
  }
  return out;
}

std::string endpoint_part(const Ipv4Address& address, std::uint16_t port, std::uint8_t pt,
                          const std::string& interface) {
  std::string out = address.to_string() + ':' + std::to_string(port) + ':' + std::to_string(pt);
  if (!interface.empty()) out += ':' + interface;
  return out;
}

void bridge_form(const Route& r, EngineCommandLine& args) {
  const Stream& in = r.input;
  const Stream& out = r.output;
  // The output channel count is the number of MAP entries, and the engine
  // derives 1 ms packets from the rates, so neither is passed.
  args.insert(args.end(), {std::string(in.format.name()), std::to_string(in.port), std::to_string(in.pt),
                           std::to_string(in.channels), std::string(out.format.name()), std::to_string(out.port),
                           std::to_string(out.pt), join(r.map, 0, r.map.size()),
                           "--json-status"});  // readiness is watched through the status lines

  const bool pcm_both = in.format != Format::am824 && out.format != Format::am824;
  if (pcm_both) {
    args.insert(args.end(), {"--pcm-rate", std::to_string(in.rate), "--pcm-output-rate", std::to_string(out.rate)});
  } else if (in.rate == 96000 || out.rate == 96000) {
    // An AM824 side stays at 48 kHz whatever --pcm-rate says; the option
    // sets the rate of the PCM side.
    args.insert(args.end(), {"--pcm-rate", "96000"});
  }

  push_endpoint_options(view_of(in), args, "input", false);
  push_endpoint_options(view_of(out), args, "output", false);
  if (r.input_b) push_endpoint_options(view_of(*r.input_b), args, "input-b", true);
  if (r.output_b) push_endpoint_options(view_of(*r.output_b), args, "output-b", true);
}

void classic_repack_form(const Route& r, EngineCommandLine& args) {
  args.push_back("--repack-pcm");
  args.emplace_back(r.input.format.name());
  args.push_back(format_endpoint(r.input));
  for (const Stream& s : r.repack_inputs) args.push_back(format_endpoint(s));
  args.push_back(format_endpoint(r.output));
  args.push_back(join(r.map, 0, r.map.size()));
}

void matrix_repack_form(const Route& r, EngineCommandLine& args) {
  args.push_back("--repack-pcm-matrix");
  args.emplace_back(r.input.format.name());
  args.push_back(std::to_string(r.frames));

  std::vector<const Stream*> outputs{&r.output};
  for (const Stream& s : r.additional_outputs) outputs.push_back(&s);
  std::string out_arg, map_arg;
  std::size_t next = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i) {
      out_arg += ';';
      map_arg += ';';
    }
    out_arg += format_endpoint(*outputs[i]);
    // Each stream takes the next `channels` entries of the flat map; a valid
    // route has exactly as many entries as output channels. The clamp only
    // keeps a route that skipped validation from reading past the map.
    const std::size_t count = std::min<std::size_t>(outputs[i]->channels, r.map.size() - next);
    map_arg += join(r.map, next, count);
    next += count;
  }
  args.push_back(std::move(out_arg));
  args.push_back(std::move(map_arg));

  args.push_back(std::to_string(r.input.channels) + ':' + format_endpoint(r.input));
  for (const Stream& s : r.repack_inputs) args.push_back(std::to_string(s.channels) + ':' + format_endpoint(s));

  if (r.mix) {  // the engine takes "--mix ROWS" only as the last two arguments
    std::string rows;
    for (std::size_t i = 0; i < r.mix->size(); ++i) {
      if (i) rows += ';';
      rows += (*r.mix)[i];
    }
    args.push_back("--mix");
    args.push_back(std::move(rows));
  }
}

}  // namespace

std::string format_endpoint(const Stream& s) {
  std::string out = endpoint_part(s.address, s.port, s.pt, s.interface);
  if (s.path_b) out += ',' + endpoint_part(s.path_b->address, s.path_b->port, s.pt, s.path_b->interface);
  return out;
}

void push_endpoint_options(const EndpointView& endpoint, EngineCommandLine& args, std::string_view side,
                           bool path_b) {
  const std::string prefix = "--" + std::string(side);
  args.push_back(prefix + "-address");
  args.push_back(endpoint.address.to_string());  // always, 0.0.0.0 included
  if (path_b) {
    args.push_back(prefix + "-port");
    args.push_back(std::to_string(endpoint.port));
  }
  if (!endpoint.interface.empty()) {
    args.push_back(prefix + "-interface");
    args.emplace_back(endpoint.interface);
  }
}

EngineCommandLine Route::engine_args() const {
  EngineCommandLine args;
  if (!mode) {
    bridge_form(*this, args);
  } else if (*mode == Mode::repack_pcm) {
    classic_repack_form(*this, args);
  } else {
    matrix_repack_form(*this, args);
  }
  return args;
}

}  // namespace kestova
