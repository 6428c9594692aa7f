// The live surface's OpenGL canvas: the newest frame's planes uploaded into three one-channel
// textures and converted to RGB in a fragment shader, with the integer numbers of the CPU
// converter (live_picture.cpp), so both show the same picture.
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <array>

#include "client/internal/desktoplog/desktoplog.h"
#include "client/internal/ui/session/live/live_picture.h"
#include "client/internal/ui/session/live/live_surface.h"

#ifndef GL_RED
// Fallbacks for OpenGL headers that lack these names, such as those of OpenGL ES 2. Which of them
// are used is decided at run time in initializeGL().
#define GL_RED 0x1903
#endif
#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_LUMINANCE
#define GL_LUMINANCE 0x1909
#endif

namespace ui {

namespace {

using attended::Picture;

// Maps the quad's corners to texture coordinates with the vertical axis turned over: the top left
// corner (-1, 1) becomes (0, 0), where the first uploaded row of the picture lies.
constexpr const char* vertexSource = R"(
attribute vec2 pos;
varying vec2 uv;
void main() {
  uv = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5);
  gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// Y, Cb and Cr as bytes, then R = y + 91881 cr, G = y - 22554 cb - 46802 cr, B = y + 116130 cb
// with y = Y * 65793, clamped to 0 .. 16777215 and shifted right by 16, as the CPU does it.
constexpr const char* fragmentSource = R"(
uniform sampler2D ty;
uniform sampler2D tu;
uniform sampler2D tv;
uniform vec2 lumaSize;
uniform vec2 chromaSize;
uniform vec2 sub;
uniform float rgba;
varying vec2 uv;
void main() {
  if (rgba > 0.5) {
    gl_FragColor = vec4(texture2D(ty, uv).rgb, 1.0);
    return;
  }
  vec2 c = uv * lumaSize / sub / chromaSize;
  float Y = floor(texture2D(ty, uv).r * 255.0 + 0.5);
  float cb = floor(texture2D(tu, c).r * 255.0 + 0.5) - 128.0;
  float cr = floor(texture2D(tv, c).r * 255.0 + 0.5) - 128.0;
  float y = Y * 65793.0;
  vec3 v = vec3(y + 91881.0 * cr, y - 22554.0 * cb - 46802.0 * cr, y + 116130.0 * cb);
  v = floor(clamp(v, 0.0, 16777215.0) / 65536.0);
  gl_FragColor = vec4(v / 255.0, 1.0);
}
)";

// Holds up to two frames: pending_, the newest one not yet uploaded, and shown_, the one last
// taken by paintGL(). Each held frame must be released once, and the flags hasPending_ and
// hasShown_ tell whether there is one to release.
class glCanvas final : public QOpenGLWidget, protected QOpenGLFunctions, public liveCanvas {
 public:
  glCanvas(QWidget* parent, canvasStats& stats) : QOpenGLWidget(parent), stats_(stats) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName("liveCanvas");
    setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);
    connect(this, &QOpenGLWidget::frameSwapped, this, [this] {
      // Repaints without a new frame, such as after a move of the place, also swap; they are not
      // reported.
      if (!swappedNew_) return;
      swappedNew_ = false;
      if (!stats_.shown) return;
      // Waits for the GPU, so the frame is reported only when its drawing is done.
      if (QOpenGLContext* c = QOpenGLContext::currentContext()) c->functions()->glFinish();
      stats_.shown(shownBytes_);
    });
  }
  // The GL objects are deleted here with the context current, because the members' own destructors
  // run later, without it. If initializeGL() never ran there are none, and only the frames are
  // released.
  ~glCanvas() override {
    clear();
    if (ready_ && context()) {
      makeCurrent();
      freeTextures();
      vbo_.destroy();
      program_.reset();
      doneCurrent();
    }
  }

  QWidget* widget() override { return this; }
  bool planes() const override { return true; }

  // Keeps just the newest undrawn frame. update() only schedules a paint, so three frames given
  // before one paint cost one upload, and replaced grows by two.
  void present(attended::Frame f) override {
    if (hasPending_) {
      pending_.Release();
      stats_.replaced++;
    }
    pending_ = std::move(f);
    hasPending_ = true;
    // Set at once, so pictureSize() already tells the new frame's size before it is uploaded.
    size_ = QSize(pending_.Image.w, pending_.Image.h);
    update();
  }
  QSize pictureSize() const override { return size_; }
  // The place is in device pixels from the top left of the widget; paintGL() passes it to the
  // viewport without scaling.
  void setPlace(QRect r) override {
    if (r == place_) return;
    place_ = r;
    update();
  }
  // Prefers the frame already painted, while picture() prefers the newest one, painted or not.
  QImage still() const override {
    if (hasShown_) return toImage(shown_.Image);
    if (hasPending_) return toImage(pending_.Image);
    return {};
  }
  // The pointer leads into a held frame, so it is good only until the next present(), paint or
  // clear().
  const attended::Picture* picture() const override {
    if (hasPending_) return &pending_.Image;
    if (hasShown_) return &shown_.Image;
    return nullptr;
  }
  void clear() override {
    if (hasPending_) pending_.Release();
    if (hasShown_) shown_.Release();
    pending_ = attended::Frame{};
    shown_ = attended::Frame{};
    hasPending_ = hasShown_ = false;
    size_ = QSize();
  }
  // Paints at once, outside Qt's paint cycle, and waits for the GPU. Before initializeGL() the GL
  // functions aren't resolved, hence the check.
  void drawNow() override {
    if (!ready_) return;
    makeCurrent();
    paintGL();
    glFinish();
    doneCurrent();
  }

 protected:
  void initializeGL() override {
    initializeOpenGLFunctions();
    QOpenGLContext* ctx = context();
    QSurfaceFormat fmt = ctx->format();
    bool es = ctx->isOpenGLES();
    // One-channel red textures need version 3; older contexts use luminance, which the shader
    // reads through the same r component.
    red_ = fmt.majorVersion() >= 3;
    rowLength_ = !es || fmt.majorVersion() >= 3;
    // The shader's numbers reach 255 * 65793 = 16777215, which takes 24 bits, so ES is asked for
    // highp.
    QByteArray head = es ? "#version 100\nprecision highp float;\n" : "#version 120\n";
    program_ = std::make_unique<QOpenGLShaderProgram>();
    bool ok = program_->addShaderFromSourceCode(QOpenGLShader::Vertex, head + vertexSource) &&
              program_->addShaderFromSourceCode(QOpenGLShader::Fragment, head + fragmentSource);
    // A binding takes effect only at the next link, so it comes before link(). paintGL() relies on
    // location 0.
    program_->bindAttributeLocation("pos", 0);
    ok = ok && program_->link();
    if (!ok) {
      desktoplog::Error("live-view", "the picture shader failed: " + program_->log().toStdString());
      // Without a program paintGL() only clears to black; ready_ is still set below, so the
      // destructor frees the buffer.
      program_.reset();
    }
    // The four corners of the whole viewport, in the order of a triangle strip.
    static const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    vbo_.create();
    vbo_.bind();
    vbo_.allocate(quad, sizeof(quad));
    vbo_.release();
    ready_ = true;
    static bool told = false;
    if (!told) {
      told = true;
      auto str = [this](GLenum e) {
        const GLubyte* s = glGetString(e);
        return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
      };
      desktoplog::Info("Live view draws with OpenGL: " + str(GL_RENDERER) + ", " + str(GL_VERSION));
    }
  }

  void paintGL() override {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Done before the early return below, so a waiting frame is taken even while the place is
    // empty. The frame is kept after its upload because still() and picture() read from it.
    if (hasPending_) {
      upload(pending_.Image);
      if (hasShown_) shown_.Release();
      shown_ = std::move(pending_);
      pending_ = attended::Frame{};
      hasShown_ = true;
      hasPending_ = false;
      shownBytes_ = shown_.Bytes;
      swappedNew_ = true;
      stats_.uploads++;
    }
    if (!program_ || texW_ == 0 || place_.isEmpty()) return;
    int fboH = int(std::lround(height() * devicePixelRatioF()));
    // OpenGL counts from the bottom, so y is turned over: in a buffer 1000 high, a place at y =
    // 100 with height 600 starts at 1000 - 100 - 600 = 300.
    glViewport(place_.x(), fboH - place_.y() - place_.height(), place_.width(), place_.height());
    // One picture pixel per device pixel: nearest samples; any other scale: linear.
    GLint filter = place_.width() == texW_ && place_.height() == texH_ ? GL_NEAREST : GL_LINEAR;
    program_->bind();
    for (int i = 0; i < 3; i++) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, tex_[i]);
      // makeTextures() creates the textures with nearest filtering and sets filter_ to match, so
      // only a change is written. filter_ is updated after the loop; inside it, the second and
      // third textures would keep the old filter.
      if (filter != filter_) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
      }
    }
    filter_ = filter;
    program_->setUniformValue("ty", 0);
    program_->setUniformValue("tu", 1);
    program_->setUniformValue("tv", 2);
    // These sizes let the shader place chroma correctly at odd widths: with 5 luma and 3 chroma
    // columns, the right edge samples at 5 / 2 / 3 = 0.83, not at 1.
    program_->setUniformValue("lumaSize", QVector2D(float(texW_), float(texH_)));
    program_->setUniformValue("chromaSize", QVector2D(float(chromaW_), float(chromaH_)));
    program_->setUniformValue("sub", QVector2D(float(subX_), float(subY_)));
    program_->setUniformValue("rgba", rgba_ ? 1.0f : 0.0f);
    vbo_.bind();
    program_->enableAttributeArray(0);
    program_->setAttributeBuffer(0, GL_FLOAT, 0, 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_->disableAttributeArray(0);
    vbo_.release();
    program_->release();
    // The next upload binds its textures on the active unit, so unit 0 is made active again.
    glActiveTexture(GL_TEXTURE0);
    stats_.draws++;
  }

 private:
  void freeTextures() {
    if (texW_ == 0) return;
    glDeleteTextures(3, tex_.data());
    tex_ = {0, 0, 0};
    texW_ = texH_ = 0;
  }

  // (Re)makes the textures when the picture's size or kind changed.
  void makeTextures(int w, int h, bool rgba, int cw, int ch) {
    if (w == texW_ && h == texH_ && rgba == rgba_ && cw == chromaW_ && ch == chromaH_) return;
    freeTextures();
    glGenTextures(3, tex_.data());
    GLint one = red_ ? GL_R8 : GL_LUMINANCE;
    GLenum oneFormat = red_ ? GL_RED : GL_LUMINANCE;
    for (int i = 0; i < 3; i++) {
      glBindTexture(GL_TEXTURE_2D, tex_[i]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      // Clamping keeps linear filtering from mixing in pixels of the opposite edge.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      int tw = i == 0 ? w : cw, th = i == 0 ? h : ch;
      // An RGBA picture needs one texture, but paintGL() binds three, so the other two are made
      // with a single pixel that the shader doesn't read.
      if (rgba && i > 0) tw = th = 1;
      if (rgba && i == 0) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      } else {
        glTexImage2D(GL_TEXTURE_2D, 0, one, tw, th, 0, oneFormat, GL_UNSIGNED_BYTE, nullptr);
      }
    }
    filter_ = GL_NEAREST;
    texW_ = w;
    texH_ = h;
    chromaW_ = cw;
    chromaH_ = ch;
    rgba_ = rgba;
    stats_.textures++;
  }

  // Copies one plane into an existing texture. The row length is counted in pixels, so stride must
  // be a multiple of bytesPerPixel; where the context can't skip the padding at the row ends, the
  // rows go up one by one.
  void plane(GLuint tex, const uint8_t* data, int w, int h, int stride, int bytesPerPixel,
             GLenum format) {
    glBindTexture(GL_TEXTURE_2D, tex);
    if (rowLength_) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / bytesPerPixel);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, data);
      // The row length is state of the context and would also apply to later uploads.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    } else {
      for (int r = 0; r < h; r++)
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, r, w, 1, format, GL_UNSIGNED_BYTE,
                        data + size_t(r) * stride);
    }
  }

  void upload(const Picture& p) {
    // An empty picture uploads nothing, and the textures keep what they had.
    if (p.w <= 0 || p.h <= 0) return;
    // Rows may start at any byte. With the default alignment of 4, rows 5 bytes long would be read
    // 8 bytes apart.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (p.kind == Picture::rgba) {
      makeTextures(p.w, p.h, true, 1, 1);
      const uint8_t* first = p.buf.data() + p.yOff + size_t(p.y0) * p.yStride + size_t(p.x0) * 4;
      plane(tex_[0], first, p.w, p.h, p.yStride, 4, GL_RGBA);
    } else {
      if (p.x0 != 0 || p.y0 != 0) {
        // Not the live protocol's kind of picture: drawn through a 4:2:0 copy.
        Picture copy;
        attended::planar(p, &copy);
        // Relies on planar() giving a copy whose x0 and y0 are 0, which ends the recursion. The
        // inner call also restores the alignment.
        upload(copy);
        return;
      }
      subX_ = p.kind == Picture::ycbcr444 ? 1 : 2;
      subY_ = p.kind == Picture::ycbcr420 ? 2 : 1;
      // Rounded up so that an odd last column or row keeps its chroma: a 4:2:0 picture of 5 x 3
      // has chroma planes of 3 x 2.
      int cw = (p.w + subX_ - 1) / subX_, ch = (p.h + subY_ - 1) / subY_;
      makeTextures(p.w, p.h, false, cw, ch);
      GLenum oneFormat = red_ ? GL_RED : GL_LUMINANCE;
      plane(tex_[0], p.Y(), p.w, p.h, p.yStride, 1, oneFormat);
      plane(tex_[1], p.Cb(), cw, ch, p.cStride, 1, oneFormat);
      plane(tex_[2], p.Cr(), cw, ch, p.cStride, 1, oneFormat);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  }

  canvasStats& stats_;
  attended::Frame pending_, shown_;
  bool hasPending_ = false, hasShown_ = false;
  QSize size_;
  QRect place_;
  std::unique_ptr<QOpenGLShaderProgram> program_;
  QOpenGLBuffer vbo_{QOpenGLBuffer::VertexBuffer};
  std::array<GLuint, 3> tex_{0, 0, 0};
  int texW_ = 0, texH_ = 0, chromaW_ = 0, chromaH_ = 0, subX_ = 2, subY_ = 2;
  bool rgba_ = false;
  GLint filter_ = GL_NEAREST;
  bool red_ = true, rowLength_ = true, ready_ = false;
  bool swappedNew_ = false;  // a new frame was drawn since the last swap
  int shownBytes_ = 0;
};

}  // namespace

std::unique_ptr<liveCanvas> newGLCanvas(QWidget* parent, canvasStats& stats) {
  return std::make_unique<glCanvas>(parent, stats);
}

}  // namespace ui
