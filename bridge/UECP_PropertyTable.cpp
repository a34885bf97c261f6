/*
 * Fills the global property table exactly once. The rows are built as a local array inside
 * std::call_once and then copied into UECP_PropertyTable, so repeated or concurrent calls (one
 * from each decoder's constructor) perform a single fill. Several rows share MEC 0x2D, each with
 * one key of its own. The four VornRDS rows carry only an applier.
 */
#include "bridge/UECP_PropertyTable.h"

#include <mutex>

#include "bridge/UECP_DecoderZK.h"

// Zero-initialised until the fill runs. A read before then finds m_mec 0 in row 0, which is the
// end marker, so the table looks empty.
UECP_PropertyInfo UECP_PropertyTable[kUECP_PropertyRows + 1] = {};

void InitUECP_PropertyTable() {
  // Function-local and static, so every caller shares one flag.
  static std::once_flag once;
  std::call_once(once, [] {
    using D = CUECP_DecoderZK;
    // Exactly kUECP_PropertyRows + 1 initialisers: 33 rows plus the zero end row. An extra row
    // would not compile, and a missing one would be zero-filled and end the table early. The order
    // of the rows is the order in which notifiers run.
    const UECP_PropertyInfo rows[kUECP_PropertyRows + 1] = {
        {0x01, "RDS.PI", &D::NotifyPI, &D::ApplyPI},
        {0x02, "RDS.PS", &D::NotifyPS, &D::ApplyPS},
        {0x04, "RDS.DI_Stereo|RDS.DI_ArtHead|RDS.DI_Cmp|RDS.DI_DynPTY", &D::NotifyDI, &D::ApplyDI},
        {0x03, "RDS.TA|RDS.TP", &D::NotifyTA_TP, &D::ApplyTA_TP},
        {0x05, "RDS.MS", &D::NotifyMS, &D::ApplyMS},
        {0x07, "RDS.PTY", &D::NotifyPTY, &D::ApplyPTY},
        {0x0A, "RDS.RT", &D::NotifyRT, &D::ApplyRT},
        {0x13, "RDS.AF", &D::NotifyAF, &D::ApplyAF},
        {0x1E, "RDS.On", &D::NotifyRDSOn, &D::ApplyRDSOn},
        {0x22, "RDS.Phase", &D::NotifyRDSPhase, &D::ApplyRDSPhase},
        {0x0E, "MPX.TX1Ref|MPX.TXLevel|MPX.RdsLevel", &D::NotifyRdsLevel, &D::ApplyRdsLevel},
        {0x2D, "RDS.PS_UseWide", &D::NotifyPS_UseWide, &D::ApplyPS_UseWide},
        {0x2D, "RDS.PS_Wide", &D::NotifyPS_Wide, &D::ApplyPS_Wide},
        {0x2D, "RDS.PS_MainTm", &D::NotifyPS_MainTm, &D::ApplyPS_MainTm},
        {0x2D, "RDS.PS_AltTm", &D::NotifyPS_AltTm, &D::ApplyPS_AltTm},
        {0x2D, "RDS.PS_ChrTm", &D::NotifyPS_ChrTm, &D::ApplyPS_ChrTm},
        {0x2D, "RDS.PS_WrdTime", &D::NotifyPS_WrdTime, &D::ApplyPS_WrdTime},
        {0x2D, "RDS.PS_RptMode", &D::NotifyPS_RptMode, &D::ApplyPS_RptMode},
        {0x2D, "RDS.PS_ChrCnt", &D::NotifyPS_ChrCnt, &D::ApplyPS_ChrCnt},
        {0x2D, "RDS.PS_SclMd", &D::NotifyPS_SclMd, &D::ApplyPS_SclMd},
        {0x2D, "RDS.PS_WrdAl", &D::NotifyPS_WrdAl, &D::ApplyPS_WrdAl},
        {0x2D, "RDS.PS_WrdScl", &D::NotifyPS_WrdScl, &D::ApplyPS_WrdScl},
        {0x2D, "RDS.PS_CatOn", &D::NotifyPS_CatOn, &D::ApplyPS_CatOn},
        {0x2D, "RDS.PS_Cat", &D::NotifyPS_Cat, &D::ApplyPS_Cat},
        {0x2D, "RDS.PS_UseStic", &D::NotifyPS_UseStic, &D::ApplyPS_UseStic},
        {0x2D, "RDS.PS_Statics", &D::NotifyPS_Statics, &D::ApplyPS_Statics},
        {0x2D, "RDS.PS_UseDyn", &D::NotifyPS_UseDyn, &D::ApplyPS_UseDyn},
        {0x2D, "RDS.PS_DynCfg", &D::NotifyPS_DynCfg, &D::ApplyPS_DynCfg},
        {0x2D, "RDS.RT_Strategy", &D::NotifyRT_Strategy, &D::ApplyRT_Strategy},
        {0x2D, "RDS.VornRDS.VornRDS_PS_Dyn", nullptr, &D::ApplyVornRDS_PS_Dyn},
        {0x2D, "RDS.VornRDS.VornRDS_PS_ActiveTime", nullptr, &D::ApplyVornRDS_PS_ActiveTime},
        {0x2D, "RDS.VornRDS.VornRDS_PS_DynOn", nullptr, &D::ApplyVornRDS_PS_DynOn},
        {0x2D, "RDS.VornRDS.VornRDS_PS_DynUpdate", nullptr, &D::ApplyVornRDS_PS_DynUpdate},
        {0, nullptr, nullptr, nullptr},
    };
    // The bound includes the end row, so the copied table keeps its terminator.
    for (int i = 0; i <= kUECP_PropertyRows; ++i) UECP_PropertyTable[i] = rows[i];
  });
}
