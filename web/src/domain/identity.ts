// Who a task, a usage reading or an account belongs to: the account and the generation of its
// credentials. The records of accounts and of Codex work both name it, so it stands apart from both.
export interface ProviderIdentityDto {
  providerId: "codex";
  accountId: string;
  credentialGeneration: number;
}

// The identity's key, and what makes two identities the same: all three fields.
export function providerIdentityKey(identity: ProviderIdentityDto): string {
  return `${identity.providerId}:${identity.accountId}:${identity.credentialGeneration}`;
}

export function sameProviderIdentity(a: ProviderIdentityDto, b: ProviderIdentityDto): boolean {
  return (
    a.providerId === b.providerId && a.accountId === b.accountId && a.credentialGeneration === b.credentialGeneration
  );
}

export function identityOf(value: ProviderIdentityDto): ProviderIdentityDto {
  return {
    providerId: value.providerId,
    accountId: value.accountId,
    credentialGeneration: value.credentialGeneration,
  };
}
