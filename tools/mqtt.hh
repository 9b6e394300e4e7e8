// scenetool publish and scenetool subscribe: the bridge between scenes on this machine and an
// MQTT broker. Both return an exit code: 0 done, 1 failure (broker, input), 2 bad usage.
#pragma once

namespace scenetool {

int run_publish(int argc, char **argv);
int run_subscribe(int argc, char **argv);

}  // namespace scenetool
