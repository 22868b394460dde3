/*
 * Runs a private dbus-daemon and serves a scripted Bluetooth service on it, so client code can be
 * tested over a real bus. PrivateBus writes a configuration, forks the daemon and reads its
 * address from a pipe; FakeBluez then connects to that address and exports its objects. Handlers
 * run on the connection's event loop thread: they record the call, throw a scripted failure if
 * there is one, and only then change state. Pairings that ask the agent run on helper threads, and
 * everything they share sits in State behind one mutex.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "internal/bluetooth/fake_bluez_test.h"
#include "tests/support/eventually.h"

namespace cv::bluetooth::testing {

PrivateBus::PrivateBus() {
  char tmpl[] = "/tmp/cv-bus-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array. On failure
  // dir_ stays empty and pid_ stays -1, and the destructor has nothing to do.
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  std::string include;
  // The policy the till installs must load in a real daemon.
  if (const char* src = std::getenv("CV_SOURCE_DIR")) {
    // With ignore_missing set to "no" a missing policy file stops the daemon from starting, and
    // address() is then "".
    include = std::string("<include ignore_missing=\"no\">") + src + "/internal/bluetooth/corvane-bluetooth.conf</include>";
  }
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(dir_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>custom</type><listen>unix:path=" << dir_ << "/bus</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy>" << include << "</busconfig>\n";
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string config = "--config-file=" + dir_ + "/bus.conf";
  // The daemon gets the number of the pipe's write end; pipe() leaves the descriptor open across
  // execl. Both strings are built before fork, so the child allocates nothing.
  std::string print = "--print-address=" + std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);  // its warnings about this test's own configuration
    execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nosyslog", config.c_str(), print.c_str(), nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent holds its own copy of the write end, the read below would never see the end
  // of the pipe if the daemon died without printing an address.
  close(fds[1]);
  // The daemon writes its address once it listens.
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  address_ = line;
}

void PrivateBus::Freeze(bool frozen) {
  // The check matters after a failed fork: kill(-1, ...) would signal every process the user may
  // signal.
  if (pid_ > 0) kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    // A stopped process doesn't act on SIGTERM until it is continued, so without this waitpid
    // would block after Freeze(true).
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // With an error code remove_all reports failure without throwing, as a destructor must not.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kAgent[] = "org.bluez.Agent1";
}  // namespace

struct FakeBluez::State {
  // Guards the fields that change once the event loop runs. conn and objects are set up before it
  // starts and torn down after it stops.
  mutable std::mutex mu;
  std::vector<FakeAdapter> adapters;
  std::vector<FakeDevice> devices;
  std::vector<std::string> calls;
  // One entry per member: a second FailNext before the call comes replaces the first.
  std::map<std::string, std::string> fail_next;
  std::string agent_owner, agent_path;
  std::unique_ptr<sdbus::IConnection> conn;
  std::vector<std::unique_ptr<sdbus::IObject>> objects;
  // Unanswered replies of "hang" pairings, kept so that the caller goes on waiting.
  std::vector<sdbus::Result<>> held;
  std::vector<std::thread> helpers;

  void record(std::string line) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
  }
  // Throws the scripted failure of member, once.
  void maybeFail(const std::string& member) {
    // The name is copied and the entry erased under the lock, which is let go before the throw.
    // sdbus-c++ turns the exception into the call's error reply.
    std::string name;
    {
      std::lock_guard lock(mu);
      auto it = fail_next.find(member);
      if (it == fail_next.end()) return;
      name = it->second;
      fail_next.erase(it);
    }
    throw sdbus::Error(name, "scripted failure");
  }
  // Asks the registered agent; "ok" or the error name it answered.
  std::string askAgent(const std::string& method, const std::string& device) {
    // Copied out so that mu is free during the wait for the agent; handlers on the event loop need
    // it meanwhile.
    std::string owner, path;
    {
      std::lock_guard lock(mu);
      owner = agent_owner;
      path = agent_path;
    }
    std::string answer = "ok";
    try {
      if (owner.empty()) throw sdbus::Error("org.bluez.Error.Failed", "no agent");
      auto proxy = sdbus::createProxy(*conn, owner, path);
      // Bounds the wait, so a silent agent ends as an error name here and the helper thread can be
      // joined.
      constexpr auto kAsk = std::chrono::seconds(20);
      if (method == "RequestConfirmation") {
        proxy->callMethod(method).onInterface(kAgent).withTimeout(kAsk).withArguments(sdbus::ObjectPath(device), uint32_t{123456});
      } else {
        std::string pin;
        // A PIN request returns a string, which has to be read; a confirmation answers with an
        // empty reply.
        proxy->callMethod(method).onInterface(kAgent).withTimeout(kAsk).withArguments(sdbus::ObjectPath(device)).storeResultsTo(pin);
      }
    } catch (const sdbus::Error& e) {
      answer = e.getName();
    }
    // record takes mu itself, so askAgent must be called without it.
    record("agent " + method + " " + device + ": " + answer);
    return answer;
  }
  // i stays valid because devices neither grows nor shrinks after the constructor.
  void pair(size_t i, sdbus::Result<>&& result) {
    std::string script, path;
    {
      std::lock_guard lock(mu);
      script = devices[i].pair;
      path = devices[i].path;
    }
    if (script == "hang") {
      std::lock_guard lock(mu);
      held.push_back(std::move(result));
      return;
    }
    // 6 is the length of "error:", so "error:org.bluez.Error.Failed" fails with
    // "org.bluez.Error.Failed". The device stays unpaired.
    if (script.starts_with("error:")) return result.returnError(sdbus::Error(script.substr(6), "scripted"));
    // script and path are captured by value, as this may run on a helper after pair has returned.
    auto finish = [this, i, script, path](sdbus::Result<> res) {
      bool ok = true;
      if (script == "pin") ok = askAgent("RequestPinCode", path) == "ok";
      // The agent asked about another device; its answer is not this pairing's.
      if (script.starts_with("confirm-other:")) (void)askAgent("RequestConfirmation", script.substr(14));
      // "confirm-other:/x" starts with "confirm" too, so after the question about /x the agent is
      // asked about this device, and that answer decides. Calls() then holds two agent lines.
      if (script.starts_with("confirm")) ok = askAgent("RequestConfirmation", path) == "ok";
      if (!ok) return res.returnError(sdbus::Error("org.bluez.Error.AuthenticationFailed", "Authentication Failed"));
      {
        std::lock_guard lock(mu);
        devices[i].paired = true;
      }
      res.returnResults();
    };
    // Nobody has to be asked, so the pairing completes on the event loop thread.
    if (script.empty()) return finish(std::move(result));
    // The agent is asked off the event loop, which must stay free for its answer.
    std::lock_guard lock(mu);
    // The thread is stored under mu so that the destructor can find and join it. The lambda is
    // mutable because res is moved out of it.
    helpers.emplace_back([finish, res = std::move(result)]() mutable { finish(std::move(res)); });
  }
};

FakeBluez::FakeBluez(const std::string& bus_address, std::vector<FakeAdapter> adapters, std::vector<FakeDevice> devices)
    : state_(std::make_shared<State>()) {
  // Handlers capture this plain pointer. The State owns the objects and they own the handlers, so
  // a shared_ptr here would form a cycle and nothing would be freed.
  State* s = state_.get();
  s->adapters = std::move(adapters);
  s->devices = std::move(devices);
  s->conn = sdbus::createSessionBusConnectionWithAddress(bus_address);
  // Makes "/" answer GetManagedObjects for the objects exported below, which is where the client's
  // ManagedObjects asks.
  s->conn->addObjectManager("/", sdbus::floating_slot);
  for (size_t i = 0; i < s->adapters.size(); ++i) {
    std::string path = s->adapters[i].path;
    auto obj = sdbus::createObject(*s->conn, path);
    for (std::string member : {"StartDiscovery", "StopDiscovery"}) {
      obj->registerMethod(member).onInterface(kAdapter).implementedAs([s, member, path] {
        // Recorded before the scripted failure, so a failed call shows in Calls() too.
        s->record(member + " " + path);
        s->maybeFail(member);
      });
    }
    // Only recorded: the device's object stays exported and is still listed afterwards.
    obj->registerMethod("RemoveDevice").onInterface(kAdapter).implementedAs([s, path](const sdbus::ObjectPath& dev) {
      s->record("RemoveDevice " + path + " " + std::string(dev));
      s->maybeFail("RemoveDevice");
    });
    obj->registerProperty("Powered").onInterface(kAdapter)
        .withGetter([s, i] { std::lock_guard lock(s->mu); return s->adapters[i].powered; })
        .withSetter([s, i, path](const bool& on) {
          s->record("Set Powered " + std::string(on ? "true " : "false ") + path);
          // "Set" is shared by Powered and Trusted, so FailNext("Set", ...) hits whichever is
          // written first. The throw comes before the assignment and leaves the old value.
          s->maybeFail("Set");
          std::lock_guard lock(s->mu);
          s->adapters[i].powered = on;
        });
    obj->finishRegistration();
    s->objects.push_back(std::move(obj));
  }
  for (size_t i = 0; i < s->devices.size(); ++i) {
    const FakeDevice& d = s->devices[i];
    std::string path = d.path;
    auto obj = sdbus::createObject(*s->conn, path);
    // The value is copied into the getter, since it can't change. Paired and Trusted can, so their
    // getters look the device up by index under mu.
    if (d.address) obj->registerProperty("Address").onInterface(kDevice).withGetter([a = *d.address] { return a; });
    auto text = [&](const char* name, std::string value) {
      obj->registerProperty(name).onInterface(kDevice).withGetter([value] { return value; });
    };
    text("Alias", d.alias);
    text("Name", d.name);
    text("Icon", d.icon);
    // An int16, which the client's fromVariant has no case for and turns into an empty value.
    obj->registerProperty("RSSI").onInterface(kDevice).withGetter([] { return int16_t{-60}; });
    obj->registerProperty("Paired").onInterface(kDevice).withGetter([s, i] { std::lock_guard lock(s->mu); return s->devices[i].paired; });
    // Fixed at construction: "Connect" is recorded but doesn't change it.
    obj->registerProperty("Connected").onInterface(kDevice).withGetter([c = d.connected] { return c; });
    obj->registerProperty("Trusted").onInterface(kDevice)
        .withGetter([s, i] { std::lock_guard lock(s->mu); return s->devices[i].trusted; })
        .withSetter([s, i, path](const bool& on) {
          s->record("Set Trusted " + std::string(on ? "true " : "false ") + path);
          s->maybeFail("Set");
          std::lock_guard lock(s->mu);
          s->devices[i].trusted = on;
        });
    if (!d.adapter.empty()) {
      obj->registerProperty("Adapter").onInterface(kDevice).withGetter([a = d.adapter] { return sdbus::ObjectPath(a); });
    }
    // Taking a Result makes the method asynchronous: the reply goes out when the result is used,
    // possibly later and from another thread.
    obj->registerMethod("Pair").onInterface(kDevice).implementedAs([s, i, path](sdbus::Result<>&& result) {
      s->record("Pair " + path);
      try {
        s->maybeFail("Pair");
      } catch (const sdbus::Error& e) {
        return result.returnError(e);
      }
      s->pair(i, std::move(result));
    });
    obj->registerMethod("Connect").onInterface(kDevice).implementedAs([s, path] {
      s->record("Connect " + path);
      s->maybeFail("Connect");
    });
    obj->finishRegistration();
    s->objects.push_back(std::move(obj));
  }
  auto manager = sdbus::createObject(*s->conn, "/org/bluez");
  // manager is moved into objects below, but the object itself stays where it is, so m remains
  // valid in the handler.
  sdbus::IObject* m = manager.get();
  manager->registerMethod("RegisterAgent").onInterface("org.bluez.AgentManager1")
      .implementedAs([s, m](const sdbus::ObjectPath& path, const std::string& capability) {
        s->record("RegisterAgent " + std::string(path) + " " + capability);
        s->maybeFail("RegisterAgent");
        std::lock_guard lock(s->mu);
        // The sender is the caller's unique bus name, which askAgent needs to reach the agent. It
        // can only be read while the message is being handled.
        s->agent_owner = m->getCurrentlyProcessedMessage()->getSender();
        s->agent_path = path;
      });
  // UnregisterAgent is only recorded too: agent_owner and agent_path keep the last registration.
  for (std::string member : {"RequestDefaultAgent", "UnregisterAgent"}) {
    manager->registerMethod(member).onInterface("org.bluez.AgentManager1").implementedAs([s, member](const sdbus::ObjectPath& path) {
      s->record(member + " " + std::string(path));
      s->maybeFail(member);
    });
  }
  manager->finishRegistration();
  s->objects.push_back(std::move(manager));
  // The name is taken once every object is exported, so a client that finds the service finds all
  // of it.
  s->conn->requestName("org.bluez");
  s->conn->enterEventLoopAsync();
}

FakeBluez::~FakeBluez() {
  std::vector<std::thread> helpers;
  {
    std::lock_guard lock(state_->mu);
    // Swapped out so that the joins run without mu, which the helpers need to finish. They also
    // use conn, so they end before the loop is stopped.
    helpers.swap(state_->helpers);
  }
  for (auto& t : helpers) t.join();
  state_->conn->leaveEventLoop();
  // No handler or helper runs any more, so mu isn't needed. Held replies and objects depend on the
  // connection and go before it.
  state_->held.clear();
  state_->objects.clear();
  state_->conn.reset();
}

void FakeBluez::FailNext(std::string member, std::string error_name) {
  std::lock_guard lock(state_->mu);
  state_->fail_next[std::move(member)] = std::move(error_name);
}

std::vector<std::string> FakeBluez::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

bool FakeBluez::WaitForCall(std::string_view prefix) const {
  return testsupport::Eventually([&] {
    // Each try takes a fresh copy and lets mu go, so handlers can record in between. Calls made
    // before the wait began count as well.
    for (const auto& c : Calls()) {
      if (c.starts_with(prefix)) return true;
    }
    return false;
  });
}

bool FakeBluez::Powered(std::string_view adapter_path) const {
  std::lock_guard lock(state_->mu);
  for (const auto& a : state_->adapters) {
    if (a.path == adapter_path) return a.powered;
  }
  // An unknown path reads the same as an adapter that is switched off.
  return false;
}

bool FakeBluez::Trusted(std::string_view device_path) const {
  std::lock_guard lock(state_->mu);
  for (const auto& d : state_->devices) {
    if (d.path == device_path) return d.trusted;
  }
  return false;
}

}  // namespace cv::bluetooth::testing
