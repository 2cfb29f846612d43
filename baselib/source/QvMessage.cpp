#include "QvMessage.h"
CQvRanks::CQvRanks(int size) : m_nSize(size), m_nWrite(0), m_nRead(0), m_nCount(0), m_ppItems(nullptr) {}
CQvRanks::~CQvRanks() {}
int CQvRanks::Push(void*) { return 0; }
int CQvRanks::Pop(void**) { return 0; }
CQvMessage2::CQvMessage2() : m_pLock(nullptr), m_nClosed(1), m_pRanks(nullptr), m_nCapacity(0) {}
CQvMessage2::~CQvMessage2() {}
bool CQvMessage2::Create() { return false; }
int CQvMessage2::PostPackMessage(int, const unsigned char*) { return 0; }
void CQvMessage2::Close() {}
int CQvMessage2::QueuedCount() { return 0; }
CQvThreadProcessData2::CQvThreadProcessData2(QvProcessDataFunc, void*) : m_pFunc(nullptr), m_pFuncEx(nullptr), m_pUser(nullptr), m_nExtra(0) {}
CQvThreadProcessData2::~CQvThreadProcessData2() {}
int CQvThreadProcessData2::ProcessData(int, unsigned char*) { return 0; }
CQvEventGroup::CQvEventGroup() : m_pLock(nullptr) {}
CQvEventGroup::~CQvEventGroup() {}
int CQvEventGroup::AddEvent(int) { return 0; }
int CQvEventGroup::Wait(int) { return 0; }
int CQvEventGroup::WaitTime(int, unsigned int) { return 0; }
int CQvEventGroup::Post(int) { return 0; }
