// White-box access to KelvoImg's private and protected members for the
// tests, without any friend or test hook in the public header.
//
// The members are reached through the one place where C++ lets code name a
// private or protected member from outside its class: an explicit template
// instantiation, whose arguments are not access-checked. Each Steal<Tag, &KelvoImg::member> instantiation
// defines the friend function get(Tag), which hands out that member pointer.
#ifndef KELVOIMG_TESTS_SUPPORT_PROBE_H
#define KELVOIMG_TESTS_SUPPORT_PROBE_H

#include <kelvoimg.h>

namespace kelvo_probe {

template <typename Tag, typename Tag::type Member>
struct Steal {
  friend typename Tag::type get(Tag) { return Member; }
};

#define KELVOIMG_PROBE_MEMBER(TAG, TYPE, MEMBER) \
  struct TAG {                                   \
    using type = TYPE;                           \
    friend type get(TAG);                        \
  };                                             \
  template struct Steal<TAG, &KelvoImg::MEMBER>

KELVOIMG_PROBE_MEMBER(HeaderField, IplImage* KelvoImg::*, iplImage);
KELVOIMG_PROBE_MEMBER(DataField, unsigned char* KelvoImg::*, data);
KELVOIMG_PROBE_MEMBER(MinXField, int KelvoImg::*, minX);
KELVOIMG_PROBE_MEMBER(MaxXField, int KelvoImg::*, maxX);
KELVOIMG_PROBE_MEMBER(MinYField, int KelvoImg::*, minY);
KELVOIMG_PROBE_MEMBER(MaxYField, int KelvoImg::*, maxY);
KELVOIMG_PROBE_MEMBER(IallocateCall, int (KelvoImg::*)(int, int, int, int), Iallocate);
KELVOIMG_PROBE_MEMBER(IerrorCall, int (KelvoImg::*)(const char*) const, Ierror);
KELVOIMG_PROBE_MEMBER(IcloseCall, int (KelvoImg::*)(), Iclose);
KELVOIMG_PROBE_MEMBER(IcheckCall, int (KelvoImg::*)(int, int) const, Icheck);
KELVOIMG_PROBE_MEMBER(IcheckValidCall, int (KelvoImg::*)(int, int) const, IcheckValid);
KELVOIMG_PROBE_MEMBER(IcheckAllCall, int (KelvoImg::*)(int, int) const, IcheckAll);

#undef KELVOIMG_PROBE_MEMBER

}  // namespace kelvo_probe

struct KelvoImgTestProbe {
  static IplImage* header(const KelvoImg& img) { return img.*get(kelvo_probe::HeaderField()); }
  static unsigned char* data(const KelvoImg& img) { return img.*get(kelvo_probe::DataField()); }
  static int Iallocate(KelvoImg& img, int w, int h, int ox, int oy) {
    return (img.*get(kelvo_probe::IallocateCall()))(w, h, ox, oy);
  }
  static int Iclose(KelvoImg& img) { return (img.*get(kelvo_probe::IcloseCall()))(); }
  static int Ierror(const KelvoImg& img, const char* message) {
    return (img.*get(kelvo_probe::IerrorCall()))(message);
  }
  // Sets the window bounds as they are, past what the setters allow.
  static void set_window(KelvoImg& img, int minX, int maxX, int minY, int maxY) {
    img.*get(kelvo_probe::MinXField()) = minX;
    img.*get(kelvo_probe::MaxXField()) = maxX;
    img.*get(kelvo_probe::MinYField()) = minY;
    img.*get(kelvo_probe::MaxYField()) = maxY;
  }
  static int Icheck(const KelvoImg& img, int x, int y) {
    return (img.*get(kelvo_probe::IcheckCall()))(x, y);
  }
  static int IcheckValid(const KelvoImg& img, int x, int y) {
    return (img.*get(kelvo_probe::IcheckValidCall()))(x, y);
  }
  static int IcheckAll(const KelvoImg& img, int x, int y) {
    return (img.*get(kelvo_probe::IcheckAllCall()))(x, y);
  }
};

#endif  // KELVOIMG_TESTS_SUPPORT_PROBE_H
