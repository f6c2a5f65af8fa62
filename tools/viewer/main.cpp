// os2view: a real window onto a session's screen. It shows what the server composes (uploading
// only what changed), forwards the mouse and the keyboard as OS/2 input (the right button is
// mouse button 2, the drag button), and sounds the session's beeps and alarms.
#include "actions.h"
#include "frame.h"
#include "session.h"
#include "session_path.h"

#include <CLI/CLI.hpp>
#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// ALSA's library prints its own lines to stderr for every card it fails to open while SDL looks
// for a sound device; the viewer says in one line of its own that there is none, so the library
// is loaded first (SDL's later dlopen gets the same copy) and told to keep quiet.
void ignoreAlsaError(const char *, int, const char *, int, const char *, ...) {}

void silenceAlsaLibrary() {
    void *alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (alsa == nullptr)
        return;
    using Handler = void (*)(const char *, int, const char *, int, const char *, ...);
    using SetHandler = int (*)(Handler);
    auto set = reinterpret_cast<SetHandler>(::dlsym(alsa, "snd_lib_error_set_handler"));
    if (set != nullptr)
        set(ignoreAlsaError);
}

class ViewerLink {
  public:
    ~ViewerLink() {
        if (pixels_ != nullptr)
            ::munmap(const_cast<uint8_t *>(pixels_), size_);
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool attach(const std::string &session) {
        std::string path = os2wire::socketPath(session);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            return false;
        std::strcpy(addr.sun_path, path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            !os2wire::peerIsThisUser(fd_))
            return false;
        os2wire::Hello hello{};
        hello.version = os2wire::kVersion;
        hello.role = os2wire::kRoleViewer;
        hello.pid = static_cast<uint32_t>(::getpid());
        os2wire::Reply r{};
        int screenFd = -1;
        if (!exchange(os2wire::kOpHello, &hello, sizeof hello, &r, nullptr, nullptr))
            return false;
        if (!exchange(os2wire::kOpViewerAttach, nullptr, 0, &r, nullptr, &screenFd) || r.rc != 0 ||
            screenFd < 0)
            return false;
        width_ = static_cast<int>(r.value[0]);
        height_ = static_cast<int>(r.value[1]);
        size_ = static_cast<size_t>(width_) * height_ * 4;
        void *p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, screenFd, 0);
        ::close(screenFd);
        if (p == MAP_FAILED)
            return false;
        pixels_ = static_cast<const uint8_t *>(p);
        return true;
    }

    // What changed since the last frame; false when the session went away.
    bool frame(std::vector<os2wire::DeviceRect> *rects) {
        os2wire::Reply r{};
        std::vector<uint8_t> extra;
        if (!exchange(os2wire::kOpViewerFrame, nullptr, 0, &r, &extra, nullptr))
            return false;
        rects->resize(extra.size() / sizeof(os2wire::DeviceRect));
        if (!rects->empty())
            std::memcpy(rects->data(), extra.data(), rects->size() * sizeof(os2wire::DeviceRect));
        return true;
    }

    int width() const { return width_; }
    int height() const { return height_; }
    const uint8_t *pixels() const { return pixels_; }

  private:
    bool exchange(uint16_t op, const void *data, size_t size, os2wire::Reply *r,
                  std::vector<uint8_t> *extra, int *fd) {
        if (!os2wire::sendFrame(fd_, op, ++seq_, data, size))
            return false;
        std::vector<uint8_t> buffer(os2wire::kMaxFrame);
        os2wire::Header h{};
        int fds[os2wire::kMaxFds];
        int nfds = 0;
        if (os2wire::recvFrame(fd_, buffer.data(), buffer.size(), &h, fds, &nfds) !=
                os2wire::RecvResult::Frame ||
            h.size < sizeof *r) {
            for (int i = 0; i < nfds; ++i)
                ::close(fds[i]);
            return false;
        }
        std::memcpy(r, buffer.data() + sizeof h, sizeof *r);
        if (extra != nullptr)
            extra->assign(buffer.begin() + sizeof h + sizeof *r,
                          buffer.begin() + sizeof h + h.size);
        for (int i = 0; i < nfds; ++i) {
            if (fd != nullptr && i == 0)
                *fd = fds[0];
            else
                ::close(fds[i]);
        }
        return true;
    }

    int fd_ = -1;
    uint32_t seq_ = 0;
    int width_ = 0, height_ = 0;
    size_t size_ = 0;
    const uint8_t *pixels_ = nullptr;
};

// Beeps and alarms of the session, read from its journal as they are added.
class Sound {
  public:
    explicit Sound(const std::string &journal) : path_(journal) {
        std::ifstream in(path_);
        in.seekg(0, std::ios::end);
        offset_ = in.tellg() < 0 ? 0 : static_cast<std::streamoff>(in.tellg());
        SDL_AudioSpec want{}, have{};
        want.freq = 22050;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 1024;
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ != 0)
            SDL_PauseAudioDevice(device_, 0);
        else
            std::fprintf(stderr, "os2view: no sound device (%s); beeps and alarms stay silent\n",
                         SDL_GetError());
    }
    bool open() const { return device_ != 0; }
    ~Sound() {
        if (device_ != 0)
            SDL_CloseAudioDevice(device_);
    }
    void poll() {
        // A journal shorter than what was read has been rotated: the rest of the old one is
        // under the rotated name, and the new one is read from its start.
        std::error_code ec;
        auto size = std::filesystem::file_size(path_, ec);
        if (!ec && static_cast<std::streamoff>(size) < offset_) {
            readFrom(path_ + ".1");
            offset_ = 0;
        }
        readFrom(path_);
    }

  private:
    void readFrom(const std::string &path) {
        std::ifstream in(path);
        in.seekg(offset_);
        std::string line;
        while (std::getline(in, line)) {
            offset_ += static_cast<std::streamoff>(line.size() + 1);
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded())
                continue;
            std::string kind = j.value("kind", "");
            if (kind == "beep")
                tone(j.value("frequency", 1000), j.value("duration", 100));
            else if (kind == "alarm")
                tone(j.value("style", 0) == 2 ? 440 : 880, 100);
        }
    }

    void tone(int frequency, int ms) {
        if (device_ == 0 || frequency <= 0 || ms <= 0)
            return;
        const int rate = 22050;
        std::vector<int16_t> samples(static_cast<size_t>(rate) * std::min(ms, 5000) / 1000);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(
                6000 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
        SDL_QueueAudio(device_, samples.data(), static_cast<Uint32>(samples.size() * 2));
    }
    std::string path_;
    std::streamoff offset_ = 0;
    SDL_AudioDeviceID device_ = 0;
};

// OS/2's virtual key for an SDL key, with the character it types where it types one.
bool translateKey(SDL_Keycode key, unsigned *vk, unsigned *ch) {
    *vk = 0;
    *ch = 0;
    if (key >= SDLK_F1 && key <= SDLK_F12) {
        *vk = 0x20 + static_cast<unsigned>(key - SDLK_F1);
        return true;
    }
    switch (key) {
    case SDLK_RETURN:
        *vk = 0x08;
        *ch = '\r';
        return true;
    case SDLK_KP_ENTER:
        *vk = 0x1E;
        *ch = '\r';
        return true;
    case SDLK_ESCAPE:
        *vk = 0x0F;
        *ch = 0x1b;
        return true;
    case SDLK_SPACE:
        *vk = 0x10;
        *ch = ' ';
        return true;
    case SDLK_TAB:
        *vk = 0x06;
        *ch = '\t';
        return true;
    case SDLK_BACKSPACE:
        *vk = 0x05;
        *ch = 8;
        return true;
    case SDLK_LEFT:
        *vk = 0x15;
        return true;
    case SDLK_UP:
        *vk = 0x16;
        return true;
    case SDLK_RIGHT:
        *vk = 0x17;
        return true;
    case SDLK_DOWN:
        *vk = 0x18;
        return true;
    case SDLK_PAGEUP:
        *vk = 0x11;
        return true;
    case SDLK_PAGEDOWN:
        *vk = 0x12;
        return true;
    case SDLK_HOME:
        *vk = 0x14;
        return true;
    case SDLK_END:
        *vk = 0x13;
        return true;
    case SDLK_INSERT:
        *vk = 0x1A;
        return true;
    case SDLK_DELETE:
        *vk = 0x1B;
        return true;
    case SDLK_LALT:
        *vk = 0x0B;
        return true;
    case SDLK_RALT:
        *vk = 0x0C;
        return true;
    default:
        if (key >= 32 && key < 127) {
            *ch = static_cast<unsigned>(key);
            return true;
        }
        return false;
    }
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"View and use a running OS/2 session in a window"};
    std::string session = os2wire::sessionDir();
    double scale = 1.0;
    bool quiet = false;
    app.add_option("--session", session, "Session directory (default: $OS2_SESSION or per user)");
    app.add_option("--scale", scale, "Window scale, 0.25 to 8 (e.g. 2 for a small screen enlarged)")
        ->check(CLI::Range(0.25, 8.0));
    app.add_flag("--no-sound", quiet, "Do not sound beeps and alarms");
    CLI11_PARSE(app, argc, argv);

    os2ctl::Session control(session);
    if (!control.problem().empty()) {
        std::fprintf(stderr, "os2view: %s\n", control.problem().c_str());
        return 1;
    }
    // Without a display SDL would look for one and fail late; say so at once.
    const char *display = std::getenv("DISPLAY"), *wayland = std::getenv("WAYLAND_DISPLAY"),
               *driver = std::getenv("SDL_VIDEODRIVER");
    if ((display == nullptr || !*display) && (wayland == nullptr || !*wayland) &&
        (driver == nullptr || !*driver)) {
        std::fprintf(stderr, "os2view: no display (DISPLAY is not set); run it on a desktop or "
                             "under Xvfb, or take pictures with `os2ctl screenshot`\n");
        return 1;
    }
    ViewerLink link;
    if (!link.attach(session)) {
        std::fprintf(stderr, "os2view: no session server answers at %s\n", session.c_str());
        return 1;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "os2view: cannot open a window: %s\n", SDL_GetError());
        return 1;
    }
    // A machine without sound still shows the session; it is said once.
    if (!quiet)
        silenceAlsaLibrary();
    if (!quiet && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        std::fprintf(stderr, "os2view: no sound (%s); beeps and alarms stay silent\n",
                     SDL_GetError());
    int w = link.width(), h = link.height();
    SDL_Window *window = SDL_CreateWindow(
        ("OS/2 session — " + session).c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
        static_cast<int>(w * scale), static_cast<int>(h * scale), SDL_WINDOW_RESIZABLE);
    SDL_Renderer *renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    SDL_Texture *texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                                        SDL_TEXTUREACCESS_STREAMING, w, h)
                                    : nullptr;
    if (texture == nullptr) {
        std::fprintf(stderr, "os2view: %s\n", SDL_GetError());
        return 1;
    }
    SDL_RenderSetLogicalSize(renderer, w, h);
    SDL_ShowCursor(SDL_DISABLE); // the session draws its own pointer
    std::unique_ptr<Sound> sound;
    if (!quiet && SDL_WasInit(SDL_INIT_AUDIO)) {
        sound = std::make_unique<Sound>(session + "/journal.jsonl");
        if (!sound->open())
            sound.reset();
    }

    auto button = [](Uint8 b) { return b == SDL_BUTTON_LEFT ? 1 : b == SDL_BUTTON_RIGHT ? 2 : 3; };
    bool running = true;
    std::vector<os2wire::DeviceRect> rects;
    while (running) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            switch (e.type) {
            case SDL_QUIT:
                running = false;
                break;
            case SDL_MOUSEMOTION:
                os2ctl::movePointer(control, e.motion.x, h - 1 - e.motion.y);
                break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                os2ctl::movePointer(control, e.button.x, h - 1 - e.button.y);
                os2ctl::buttonEvent(control, button(e.button.button),
                                    e.type == SDL_MOUSEBUTTONDOWN);
                break;
            case SDL_MOUSEWHEEL: {
                int dy = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
                nlohmann::json wheel = {{"type", "wheel"}, {"dy", dy}, {"dx", e.wheel.x}};
                control.control(os2wire::kOpCtlInput, wheel.dump());
                break;
            }
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                unsigned vk, ch;
                if (!translateKey(e.key.keysym.sym, &vk, &ch))
                    break;
                SDL_Keymod mod = static_cast<SDL_Keymod>(e.key.keysym.mod);
                unsigned flags = (vk ? 0x2u : 0u) | (ch ? 0x1u : 0u) |
                                 (e.type == SDL_KEYUP ? 0x40u : 0u) | (e.key.repeat ? 0x80u : 0u);
                nlohmann::json key = {{"type", "key"},
                                      {"vk", vk},
                                      {"char", ch},
                                      {"flags", flags},
                                      {"alt", (mod & KMOD_ALT) != 0},
                                      {"ctrl", (mod & KMOD_CTRL) != 0},
                                      {"shift", (mod & KMOD_SHIFT) != 0}};
                control.control(os2wire::kOpCtlInput, key.dump());
                break;
            }
            default:
                break;
            }
        }
        if (!link.frame(&rects)) {
            std::fprintf(stderr, "os2view: the session ended\n");
            break;
        }
        for (const auto &r : rects) {
            SDL_Rect area{r.x, r.y, r.width, r.height};
            SDL_UpdateTexture(texture, &area,
                              link.pixels() + (static_cast<size_t>(r.y) * w + r.x) * 4, w * 4);
        }
        if (!rects.empty()) {
            SDL_RenderClear(renderer);
            SDL_RenderCopy(renderer, texture, nullptr, nullptr);
            SDL_RenderPresent(renderer);
        }
        if (sound)
            sound->poll();
        SDL_Delay(16);
    }
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
