#include "app/form1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor {
namespace {

TEST(Form1Test, ProvidersAreOfferedRequestsPagesFirstFilesLast) {
  TForm1 form;
  ASSERT_NE(form.ZorHttpServer1->Links(), nullptr);
  const TZorDataServerLinkList& links = *form.ZorHttpServer1->Links();
  std::vector<std::string> order;
  std::vector<int32_t> check_orders;
  for (int i = 0; i < links.Count(); ++i) {
    order.push_back(links.Link(i)->Name());
    check_orders.push_back(links.Link(i)->CheckOrder());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ZorDataProvider4", "ZorDataProvider2",
                                             "ZorDataProvider1", "ZorDataProvider3"}));
  EXPECT_EQ(check_orders, (std::vector<int32_t>{0, 0, 0, 900}));
  for (TZorDataProvider* provider : {form.ZorDataProvider1, form.ZorDataProvider2,
                                     form.ZorDataProvider3, form.ZorDataProvider4}) {
    EXPECT_EQ(provider->Server(), form.ZorHttpServer1) << provider->Name();
    EXPECT_TRUE(provider->OnCheckRequest) << provider->Name();
    EXPECT_TRUE(provider->OnDataReceived) << provider->Name();
    // Only the file provider sends more after its first piece has gone out.
    EXPECT_EQ(static_cast<bool>(provider->OnDataSent), provider == form.ZorDataProvider3)
        << provider->Name();
  }
}

TEST(Form1Test, ServerKeepsTheLessonsDefaultsUnlessToldOtherwise) {
  TForm1 lesson;
  EXPECT_EQ(lesson.ZorHttpServer1->ServerPort, "8000");
  EXPECT_FALSE(lesson.ZorHttpServer1->MultiThreaded());
  EXPECT_FALSE(lesson.ZorHttpServer1->Blocking());
  EXPECT_FALSE(lesson.ZorHttpServer1->OnListenError);

  TForm1 tuned;
  LessonOptions options;
  options.port = "8123";
  options.multithreaded = true;
  options.blocking = true;
  tuned.ApplyOptions(options);
  EXPECT_EQ(tuned.ZorHttpServer1->ServerPort, "8123");
  EXPECT_TRUE(tuned.ZorHttpServer1->MultiThreaded());
  EXPECT_TRUE(tuned.ZorHttpServer1->Blocking());
  // Its listener opens the port on a thread of its own: a failure is reported
  // through the form instead of out of FormCreate.
  EXPECT_TRUE(tuned.ZorHttpServer1->OnListenError);
}

}  // namespace
}  // namespace zor
